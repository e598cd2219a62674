"""Small helpers of the package: where its data files are, and resizing of
time series."""

from pathlib import Path

import numpy as np

_PACKAGE_DIR = Path(__file__).resolve().parent


def import_datafile_path(path):
    """Return the file name of the data file `path` of the package.

    `path` is relative to the package directory, e.g.
    "data/NR_data/berti_qnm_fits.txt"; the result is the absolute path of that
    file inside the installed package, as a string. A path that leaves the
    package directory, or names no file, raises FileNotFoundError.
    """
    candidate = (_PACKAGE_DIR / path).resolve()
    if _PACKAGE_DIR not in candidate.parents or not candidate.is_file():
        raise FileNotFoundError(f"Tavlin has no data file {path!r}")
    return str(candidate)


def resize_time_series(series, length):
    """Crop or zero-pad the one-dimensional `series` to `length` samples.

    Samples are kept from the start: a longer series loses its tail, a shorter
    one gets zeros appended. The result is a new array of the series' dtype.
    A negative length raises ValueError.
    """
    series = np.asarray(series)
    if series.ndim != 1:
        raise ValueError(f"resize_time_series takes a one-dimensional series, got {series.ndim} dimensions")
    length = int(length)
    if length < 0:
        raise ValueError(f"length must not be negative, got {length}")
    out = np.zeros(length, dtype=series.dtype)
    keep = min(length, series.shape[0])
    out[:keep] = series[:keep]
    return out
