"""The module as a whole: its version, its help, the gain map reader."""
import pydoc
import re

import numpy as np
import pytest

import levelkit
from conftest import program, run


def test_version_is_the_programs():
    out = run(program("levelstack"), "--version").stdout
    assert out == f"levelstack {levelkit.__version__}\n"
    assert re.fullmatch(r"\d+\.\d+\.\d+", levelkit.__version__)


def test_help_reads_like_a_manual_page():
    text = pydoc.render_doc(levelkit, renderer=pydoc.plaintext)
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "ARRAYS", "ERRORS", "THREADS", "EXAMPLE", "SEE ALSO"):
        assert re.search(rf"^ *{heading}$", text, re.M), heading
    for name in levelkit.__all__:
        if name != "__version__":
            doc = getattr(levelkit, name).__doc__
            assert doc and len(doc.splitlines()) > 3, name
            assert f"{name}(" in text


def test_read_gain_map_gives_levelfix_gains_in_astropy_order(fits, tmp_path):
    flat = (20000 + 7 * np.arange(13 * 17).reshape(13, 17)).astype(np.uint16)
    fits.writeto(tmp_path / "flat.fit", flat)
    run(program("levelmap"), tmp_path / "flat.fit")
    gains = levelkit.read_gain_map(tmp_path / "flat-avg.fit")
    assert gains.dtype == np.float64 and gains.shape == flat.shape and gains.flags.c_contiguous
    lines = (tmp_path / "flat-avg.fit").read_text().split("\n")
    assert lines[0].split() == ["17", "13"]
    # The text lists the gains top row first: the file's last row.
    expect = np.array([float(x) for x in lines[1:1 + flat.size]]).reshape(flat.shape)[::-1]
    np.testing.assert_array_equal(gains, expect)
    # The gains bring the flat to one level (the top row's first two
    # pixels are levelmap's markers, with gain 1).
    level = (flat * gains)
    level[-1, :2] = np.median(level)
    assert np.ptp(level) / np.median(level) < 1e-4


def test_read_gain_map_faults(tmp_path):
    good = "3 2\n" + "1.5\n" * 6
    cases = [("3 2\n1.5\n1.5\n", ValueError, "Line 2: Unexpected eof reading gain data from"),
             ("3 2\n1.5\nx\n1.5\n1.5\n1.5\n1.5\n", ValueError, "Line 1: Error parsing compensation values from"),
             ("three by two\n", ValueError, "cannot parse reference file"),
             ("", ValueError, "cannot parse reference file")]
    for text, error, message in cases:
        (tmp_path / "map").write_text(text)
        with pytest.raises(error, match=message):
            levelkit.read_gain_map(tmp_path / "map")
    with pytest.raises(FileNotFoundError, match="Cannot open reference image .*missing"):
        levelkit.read_gain_map(tmp_path / "missing")
    (tmp_path / "map").write_text(good)
    np.testing.assert_array_equal(levelkit.read_gain_map(tmp_path / "map"), np.full((2, 3), 1.5))
