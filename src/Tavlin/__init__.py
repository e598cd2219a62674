"""Tavlin: ringdown templates of binary black-hole mergers.

The compiled module ``Tavlin.waveform`` holds the models; ``Tavlin.NR_amp`` and
``Tavlin.eob_utils`` supply their fitted amplitudes and post-merger fits, and
``Tavlin.utils`` the package's data paths and small array helpers.
"""
