"""calibrate and gains_from_flat against a plain numpy reference and
against levelbatch on the same files."""
import subprocess
import threading

import numpy as np
import pytest

import levelkit
from conftest import program, run

H, W = 29, 41


def frames(seed=1):
    """A light (uint16), a flat with a 0 and a dust shadow, a dark with hot
    pixels and a bias, as uint16 arrays."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:H, 0:W]
    light = (3000 + 40 * x + rng.integers(0, 300, size=(H, W))).astype(np.uint16)
    light[3, 4] = 65535
    flat = (30000 - 20 * (x - W / 2) ** 2 - 15 * (y - H / 2) ** 2 + rng.integers(0, 50, size=(H, W)))
    flat[10:13, 20:24] //= 2
    flat = flat.astype(np.uint16)
    flat[5, 6] = 0
    bias = (300 + rng.integers(0, 20, size=(H, W))).astype(np.uint16)
    dark = (bias + 100 + rng.integers(0, 40, size=(H, W))).astype(np.uint16)
    dark[7, 8] = 9000
    dark[20, 30] = 60000  # more than the light: below zero
    return light, flat, dark, bias


def reference(v, flat=None, dark=None, bias=None, k=1.0, pedestal=0.0, dtype=np.float32):
    """The formula in float64, in the core's order of operations."""
    v = v.astype(np.float64)
    b = np.zeros_like(v) if bias is None else bias.astype(np.float64)
    d = None if dark is None else dark.astype(np.float64)
    g = np.ones_like(v)
    if flat is not None:
        f = flat.astype(np.float64)
        mean = f.mean()
        g = np.where(f == 0, 1.0, mean / np.where(f == 0, 1, f))
    x = (v - b) - (k * (d - b) if d is not None else 0)
    x = x * g + pedestal
    if dtype == np.float32:
        return x.astype(np.float32)
    return np.clip(x, 0, 65535).astype(np.int64).astype(np.uint16)


CASES = [  # flat, dark, bias, k, pedestal, light as float32, output
    (True, False, False, 1.0, 0.0, False, np.float32),
    (True, True, False, 1.0, 0.0, False, np.float32),
    (True, True, True, 1.0, 0.0, False, np.uint16),
    (True, True, True, 0.37, 250.0, False, np.float32),
    (False, True, True, 1.8, 100.0, True, np.uint16),
    (True, False, True, 1.0, -50.5, True, np.float32),
    (False, False, False, 1.0, 0.0, False, np.uint16),
]


@pytest.mark.parametrize("use_flat,use_dark,use_bias,k,pedestal,as_float,dtype", CASES)
def test_the_formula(use_flat, use_dark, use_bias, k, pedestal, as_float, dtype):
    light, flat, dark, bias = frames()
    if as_float:
        light = light.astype(np.float32) + np.float32(0.25)
    kw = dict(flat=flat if use_flat else None, dark=dark if use_dark else None,
              bias=bias if use_bias else None)
    got = levelkit.calibrate(light, dark_scale=k, pedestal=pedestal, dtype=dtype, **kw)
    assert got.dtype == dtype and got.shape == light.shape and got.flags.c_contiguous
    np.testing.assert_array_equal(got, reference(light, k=k, pedestal=pedestal, dtype=dtype, **kw))


def test_gains_from_flat_are_the_mean_over_each_pixel():
    _, flat, _, _ = frames()
    gains = levelkit.gains_from_flat(flat)
    assert gains.dtype == np.float64 and gains.shape == flat.shape
    f = flat.astype(np.float64)
    expect = np.where(f == 0, 1.0, f.mean() / np.where(f == 0, 1, f))
    np.testing.assert_array_equal(gains, expect)
    # A float flat: the same gains within the float's precision.
    np.testing.assert_allclose(levelkit.gains_from_flat(flat.astype(np.float32) / 65535), expect, rtol=1e-6)
    # By colour: each channel's own mean (RGGB from row 0, column 0).
    rggb = levelkit.gains_from_flat(flat, cfa="RGGB")
    channel = np.zeros(flat.shape, int)
    channel[0::2, 1::2] = channel[1::2, 0::2] = 1
    channel[1::2, 1::2] = 2
    for c in range(3):
        sel = (channel == c) & (flat > 0)
        np.testing.assert_allclose(rggb[sel], f[channel == c].mean() / f[sel], rtol=1e-15)
    # The gains calibrate as the flat does.
    light, _, dark, _ = frames(2)
    np.testing.assert_array_equal(levelkit.calibrate(light, gains=gains, dark=dark),
                                  levelkit.calibrate(light, flat=flat, dark=dark))


def levelbatch_has_float():
    return "--float" in subprocess.run([program("levelbatch"), "--help"], capture_output=True, text=True).stdout


@pytest.mark.parametrize("light_type", [np.uint16, np.float32])
def test_equals_levelbatch_flat_float_dark(tmp_path, light_type):
    fits = pytest.importorskip("astropy.io.fits", reason="astropy is not installed (Debian: python3-astropy)")
    if not levelbatch_has_float():
        pytest.skip("this levelbatch has no --float: float outputs not compared")
    light, flat, dark, _ = frames(3)
    light = light.astype(light_type)
    for name, data in [("light.fit", light), ("flat.fit", flat), ("dark.fit", dark)]:
        fits.writeto(tmp_path / name, data)
    run(program("levelbatch"), "--flat", "--float", "-d", tmp_path / "dark.fit", tmp_path / "flat.fit",
        tmp_path / "out", tmp_path / "light.fit")
    expect, _ = levelkit.read_fits(tmp_path / "out" / "light.fit")
    got = levelkit.calibrate(tmp_path / "light.fit", flat=tmp_path / "flat.fit", dark=tmp_path / "dark.fit")
    assert got.dtype == expect.dtype == np.float32
    np.testing.assert_array_equal(got, expect)


def test_bad_pixels_take_their_neighbours_median(tmp_path):
    light, flat, _, _ = frames(4)
    listed = [(5, 4), (1, 1), (W, H)]  # FITS x, y: inside, and two corners
    (tmp_path / "bad.txt").write_text("# hot\n5 4\n\n1 1\n%d %d\n" % (W, H))
    mask = np.zeros(light.shape, bool)
    for x, y in listed:
        mask[y - 1, x - 1] = True
    plain = levelkit.calibrate(light, flat=flat)
    results = [levelkit.calibrate(light, flat=flat, bad_pixels=b) for b in (mask, listed, tmp_path / "bad.txt")]
    for r in results:
        np.testing.assert_array_equal(r, results[0])
    r = results[0]
    assert (r[~mask] == plain[~mask]).all()
    around = [plain[3 + dy, 4 + dx] for dy in (-1, 0, 1) for dx in (-1, 0, 1) if dy or dx]
    assert r[3, 4] == np.float32(np.median(np.array(around, np.float64)))
    corner = sorted([plain[0, 1], plain[1, 0], plain[1, 1]])
    assert r[0, 0] == corner[1]


def test_faults_raise(tmp_path):
    light, flat, dark, bias = frames()
    (tmp_path / "outside.txt").write_text("1 1\n%d 1\n" % (W + 1))
    cases = [
        (dict(flat=flat[:10]), ValueError, "the gains are 41 x 10, the frames 41 x 29"),
        (dict(dark=dark[:, :7]), ValueError, "the dark is 7 x 29, the frames 41 x 29"),
        (dict(bias=bias[:3], dark=dark), ValueError, "the bias is 41 x 3"),
        (dict(gains=np.ones((3, 3))), ValueError, "gains: the map must have the frame's shape"),
        (dict(bad_pixels=tmp_path / "missing.txt"), FileNotFoundError, "missing.txt"),
        (dict(bad_pixels=tmp_path / "outside.txt"), ValueError, "outside.txt: "),
        (dict(bad_pixels=[(0, 1)]), ValueError, "outside the 41 x 29 frame"),
        (dict(bad_pixels=np.zeros((2, 2), bool)), ValueError, "mask must have the frame's shape"),
        (dict(dtype=np.float64), ValueError, "dtype float64"),
        (dict(cfa="XYZW", flat=flat), ValueError, "cfa 'XYZW'"),
        (dict(jobs=0), ValueError, "jobs 0"),
    ]
    for kw, error, message in cases:
        with pytest.raises(error) as e:
            levelkit.calibrate(light, **kw)
        assert message in str(e.value), str(e.value)
    with pytest.raises(FileNotFoundError):
        levelkit.calibrate(tmp_path / "missing.fit", flat=flat)
    with pytest.raises(ValueError, match="3-D"):
        levelkit.calibrate(light[None])
    # The interpreter, and the module, go on.
    assert levelkit.calibrate(light, flat=flat).shape == light.shape


def test_threads_change_nothing():
    light, flat, dark, bias = frames(5)
    big = [np.tile(a, (9, 7)) for a in (light, flat, dark, bias)]
    one = levelkit.calibrate(big[0], flat=big[1], dark=big[2], bias=big[3], dark_scale=0.8, jobs=1)
    results, errors = {}, []

    def work(j):
        try:
            for _ in range(3):
                results[j] = levelkit.calibrate(big[0], flat=big[1], dark=big[2], bias=big[3], dark_scale=0.8,
                                                jobs=j)
                np.testing.assert_array_equal(results[j], one)
        except Exception as e:  # reported by the test's own thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(j,)) for j in (2, 5, 16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    np.testing.assert_array_equal(levelkit.calibrate(big[0], flat=big[1], dark=big[2], bias=big[3],
                                                     dark_scale=0.8), one)


def test_ccddata_in_ccddata_out():
    nddata = pytest.importorskip("astropy.nddata")
    light, flat, dark, _ = frames(6)
    ccd = nddata.CCDData(light, unit="adu", meta={"EXPTIME": 30.0})
    out = levelkit.calibrate(ccd, flat=nddata.CCDData(flat, unit="adu"), dark=dark)
    assert isinstance(out, nddata.CCDData) and out.unit == "adu" and out.meta["EXPTIME"] == 30.0
    np.testing.assert_array_equal(out.data, levelkit.calibrate(light, flat=flat, dark=dark))
