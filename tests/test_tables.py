"""The coefficient dictionaries that start-up reads from the data files, seen
through the providers built from them; odd tables are arranged in a process of
their own by pointing import_datafile_path at other files."""

import json

import numpy as np
import pytest

import Tavlin.waveform as wf
from conftest import run_python

BERTI_HEADER = "l m n f1 f2 f3 q1 q2 q3"
BERTI_220 = "2 2 0 1.5251 -1.1568 0.1292 0.7000 1.4187 -0.4990"


def test_fit_rows_are_the_files_rows_in_distinct_lists():
    kerr, kn = wf.QNM_fit(2, 2, 0), wf.QNM_fit(2, 2, 0, 2)
    assert kerr.f_coeff == [1.5251, -1.1568, 0.1292] and kerr.q_coeff == [0.7, 1.4187, -0.499]
    assert kn.f_coeff == kerr.f_coeff and kn.f_coeff is not kerr.f_coeff
    assert kn.q_coeff == kerr.q_coeff and kn.q_coeff is not kerr.q_coeff
    assert all(type(c) is np.float64 for c in kerr.f_coeff + kerr.q_coeff)
    assert wf.QNM_fit(2, 2, 0).f_coeff is kerr.f_coeff


@pytest.mark.parametrize("fit, n_f, n_tau", [("high_spin", 6, 10), ("standard", 5, 5)])
def test_parspec_rows_have_the_orders_lengths(fit, n_f, n_tau):
    p = wf.QNM_ParSpec(2, 2, 0, fit)
    assert (len(p.f_coeff), len(p.tau_coeff)) == (n_f, n_tau)
    table = wf.ParSpec_coeffs_high_spin if fit == "high_spin" else wf.ParSpec_coeffs
    row = [k for k in range(table.shape[0]) if (table["l"][k], table["m"][k], table["n"][k]) == (2, 2, 0)][0]
    assert p.f_coeff == [table[f"w{j}"][row] for j in range(n_f)]
    assert p.tau_coeff == [table[f"t{j}"][row] for j in range(n_tau)]


def run_with_tables(tmp_path, files, probe):
    """Imports the module with some data files replaced by `files` (name -> text); returns the JSON
    of the expression `probe`, in which `raises(f)` names the exception f() raises."""
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    result = run_python(f"""
        import json, os
        import Tavlin.utils as utils
        real = utils.import_datafile_path
        def other(path):
            name = os.path.basename(path)
            replaced = os.path.join({str(tmp_path)!r}, name)
            return replaced if os.path.exists(replaced) else real(path)
        utils.import_datafile_path = other
        def raises(f):
            try:
                f()
            except Exception as e:
                return type(e).__name__
        try:
            import Tavlin.waveform as wf
        except Exception as e:
            print(json.dumps(["error", type(e).__name__]))
        else:
            print(json.dumps({probe}))
    """)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_a_later_duplicate_row_replaces_the_earlier(tmp_path):
    text = "\n".join([BERTI_HEADER, BERTI_220, "2 2 0 9.0 8.0 7.0 6.0 5.0 4.0", ""])
    got = run_with_tables(tmp_path, {"berti_qnm_fits.txt": text},
                          "[wf.QNM_fit(2, 2, 0).f_coeff, wf.QNM_fit(2, 2, 0).q_coeff, "
                          "wf.QNM_fit(2, 2, 0, 2).f_coeff, wf.Kerr_Berti_coeffs.shape[0]]")
    assert got == [[9.0, 8.0, 7.0], [6.0, 5.0, 4.0], [9.0, 8.0, 7.0], 2]


def test_float_indices_extra_columns_and_column_order_change_nothing(tmp_path):
    text = "\n".join(["q3 extra f2 n l m f1 q1 f3 q2",
                      "-0.499 42 -1.1568 0.0 2.0 -2.0 1.5251 0.7 0.1292 1.4187",
                      "-0.4731 7 -1.0260 1.0 2.0 2.0 1.3673 0.1 0.1628 0.5436", ""])
    got = run_with_tables(tmp_path, {"berti_qnm_fits.txt": text},
                          "[wf.QNM_fit(2, -2, 0).f_coeff, wf.QNM_fit(2, -2, 0).q_coeff]")
    assert got == [[1.5251, -1.1568, 0.1292], [0.7, 1.4187, -0.499]]


def test_a_table_without_rows_leaves_its_dictionaries_empty_and_i_as_before(tmp_path):
    header = "l m n " + " ".join(f"w{j}" for j in range(6)) + " " + " ".join(f"t{j}" for j in range(10))
    got = run_with_tables(tmp_path, {"ParSpec_coefficients_high_spin.txt": header + "\n"},
                          "[wf.i, wf.ParSpec_coeffs.shape[0] - 1, wf.ParSpec_coeffs_high_spin.shape[0], "
                          "raises(lambda: wf.QNM_ParSpec(2, 2, 0)), len(wf.QNM_ParSpec(2, 2, 0, 'std').f_coeff)]")
    assert got == [got[1], got[1], 0, "KeyError", 5]


def test_a_missing_column_fails_the_import(tmp_path):
    text = "l m n f1 f2 f3 q1 q2\n" + 2 * (BERTI_220.rsplit(" ", 1)[0] + "\n")
    got = run_with_tables(tmp_path, {"berti_qnm_fits.txt": text}, "'imported'")
    assert got[0] == "error"
