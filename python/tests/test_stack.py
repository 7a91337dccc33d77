"""levelkit.stack against levelstack's masters (16-bit and --float) value
for value, and against a plain numpy reference for the float values."""
import threading

import numpy as np
import pytest

import levelkit
from conftest import flats, program, run


def write_frames(fits, tmp_path, frames, bias, bayerpat=None):
    names = []
    header = fits.Header([("BAYERPAT", bayerpat)] if bayerpat else [])
    for j, f in enumerate(frames):
        names.append(tmp_path / f"flat{j}.fit")
        fits.writeto(names[-1], f, header)
    bias_name = None
    if bias is not None:
        bias_name = tmp_path / "bias.fit"
        fits.writeto(bias_name, bias)
    return names, bias_name


def levelstack_master(fits, tmp_path, names, bias_name, method, kappa, normalize, cfa=None, as_float=False):
    out = tmp_path / "master.fit"
    argv = [program("levelstack"), "-m", method, "-k", repr(kappa), "-o", out]
    if as_float:
        argv.append("--float")
    if cfa:
        argv += ["--cfa", cfa]
    if bias_name:
        argv += ["-b", bias_name]
    if not normalize:
        argv.append("--no-normalize")
    run(*argv, *names)
    return fits.getdata(out)


CASES = [  # method, kappa, flats, normalize, bias, colour pattern (given; in the files' BAYERPAT)
    ("median", 3.0, 5, True, False, None, None),
    ("median", 3.0, 6, True, True, None, None),
    ("median", 3.0, 4, False, True, None, None),
    ("mean", 3.0, 7, True, True, None, None),
    ("mean", 3.0, 2, False, False, None, None),
    ("sigma", 3.0, 9, True, False, None, None),
    ("sigma", 1.5, 8, True, True, None, None),
    ("median", 3.0, 5, True, True, "GRBG", None),
    ("sigma", 2.0, 6, True, False, None, "BGGR"),
]


@pytest.mark.parametrize("method,kappa,n,normalize,with_bias,cfa,bayerpat", CASES)
def test_the_masters_are_levelstacks(fits, tmp_path, method, kappa, n, normalize, with_bias, cfa, bayerpat):
    frames, bias = flats(n, bias=with_bias, seed=n)
    names, bias_name = write_frames(fits, tmp_path, frames, bias, bayerpat)
    for dtype in (np.uint16, np.float32):
        expect = levelstack_master(fits, tmp_path, names, bias_name, method, kappa, normalize, cfa,
                                   as_float=dtype == np.float32)
        assert expect.dtype.type is dtype
        kw = dict(method=method, kappa=kappa, normalize=normalize, dtype=dtype)
        from_files = levelkit.stack(names, bias=bias_name, cfa=cfa, **kw)
        # Arrays carry no BAYERPAT: the pattern is given.
        from_arrays = levelkit.stack(frames, bias=bias, cfa=cfa or bayerpat, **kw)
        for got in (from_files, from_arrays):
            assert got.dtype == dtype and got.shape == frames[0].shape and got.flags.c_contiguous
            np.testing.assert_array_equal(got, expect)


def reference(frames, bias, method, normalize):
    """The definitions in float64: (v - bias) x M / M_j, M_j the frame's
    mean over every pixel, as levelstack --float combines frames."""
    v = np.stack([f.astype(np.float32).astype(np.float64) for f in frames])
    if bias is not None:
        v = v - bias.astype(np.float32).astype(np.float64)
    if normalize:
        levels = [v[j].sum() / v[j].size for j in range(len(frames))]
        mean = sum(levels) / len(levels)
        v = v * np.array([mean / m for m in levels])[:, None, None]
    return np.median(v, axis=0) if method == "median" else v.sum(axis=0) / len(frames)


@pytest.mark.parametrize("method,n,normalize,with_bias", [
    ("median", 5, True, True), ("median", 6, True, False), ("mean", 7, True, True), ("mean", 4, False, False)])
def test_float32_is_the_unrounded_combination(method, n, normalize, with_bias):
    frames, bias = flats(n, bias=with_bias, seed=10 + n)
    got = levelkit.stack(frames, method=method, bias=bias, normalize=normalize)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, reference(frames, bias, method, normalize).astype(np.float32))
    # A bias above the flat: the difference below 0 stays in a float master.
    if with_bias:
        assert got.min() < 0


def test_float_frames_are_combined_as_float(fits, tmp_path):
    """Float arrays and float files (normalised ones read x 65535, as
    levelstack reads them), with not-a-number samples: the values as
    floats, a pixel with a not-a-number sample not-a-number, and the mean
    taken over the finite values."""
    frames, bias = flats(5, bias=True, seed=7)
    floats = [f.astype(np.float32) * np.float32(0.75) + np.float32(0.375) for f in frames]
    floats[1][3, 4] = np.nan
    got = levelkit.stack(floats, bias=bias.astype(np.float64))
    finite = [np.where(np.isnan(f), 0, f) for f in floats]
    # The level of the flat with a not-a-number sample: its other pixels.
    v = finite[1].astype(np.float64) - bias
    level1 = (v.sum() - v[3, 4]) / (v.size - 1)
    levels = [(f.astype(np.float64) - bias).mean() for f in finite]
    levels[1] = level1
    mean = sum(levels) / len(levels)
    scaled = np.stack([(f.astype(np.float64) - bias) * (mean / m) for f, m in zip(finite, levels)])
    want64 = np.median(scaled, axis=0)
    want = want64.astype(np.float32)
    want[3, 4] = np.nan
    np.testing.assert_array_equal(got, want)
    # The same frames as files: unit-normalised floats are read x 65535.
    names = []
    for j, f in enumerate(floats):
        names.append(tmp_path / f"float{j}.fits")
        fits.writeto(names[-1], f / np.float32(65535) if j == 0 else f)
    from_files = levelkit.stack(names, bias=bias)
    assert np.isnan(from_files[3, 4]) and from_files.dtype == np.float32
    ok = ~np.isnan(want)
    np.testing.assert_allclose(from_files[ok], want[ok], rtol=1e-6)
    # uint16 from floats: rounded, not-a-number 0.
    as16 = levelkit.stack(floats, bias=bias.astype(np.float64), dtype=np.uint16)
    assert as16[3, 4] == 0
    np.testing.assert_array_equal(as16[ok], np.clip(np.floor(want64[ok] + 0.5), 0, 65535))


def test_inputs_of_every_kind_give_one_master(fits, tmp_path):
    nddata = pytest.importorskip("astropy.nddata")
    frames, bias = flats(5, bias=True, seed=3)
    names, bias_name = write_frames(fits, tmp_path, frames, bias)
    ccd = [nddata.CCDData(f, unit="adu", meta={"FRAME": j}) for j, f in enumerate(frames)]
    as_arrays = levelkit.stack(frames, bias=bias)
    # Rows in astropy's order whatever the layout: a Fortran-ordered copy
    # and a view of every other column of a wider array are the same frames.
    wide = [np.repeat(f, 2, axis=1)[:, ::2] for f in frames]
    for inputs, b in [(names, bias_name), (ccd, nddata.CCDData(bias, unit="adu")),
                      ([names[0], frames[1], ccd[2], names[3], frames[4]], bias_name),
                      ([np.asfortranarray(f) for f in frames], bias), (wide, bias),
                      ([f.astype(np.float64) for f in frames], bias.astype(np.int32))]:
        got = levelkit.stack(inputs, bias=b)
        data = got.data if isinstance(got, nddata.CCDData) else got
        np.testing.assert_array_equal(data, as_arrays)
    master = levelkit.stack(ccd)
    assert isinstance(master, nddata.CCDData) and master.unit == "adu" and master.meta["FRAME"] == 0


def test_the_inputs_are_not_changed():
    frames, bias = flats(4, bias=True)
    before = [f.copy() for f in frames]
    levelkit.stack(frames, bias=bias, method="sigma")
    for f, b in zip(frames, before):
        np.testing.assert_array_equal(f, b)


def test_faults_raise_with_the_librarys_message(fits, tmp_path):
    frames, _ = flats(3)
    names, _ = write_frames(fits, tmp_path, frames, None)
    cut = tmp_path / "cut.fit"
    cut.write_bytes(names[0].read_bytes()[:2880 + 100])
    text = tmp_path / "notes.fit"
    text.write_text("not a frame\n" * 300)
    small = tmp_path / "small.fit"
    fits.writeto(small, frames[0][:10, :10])
    cases = [
        ([names[0], tmp_path / "missing.fit"], FileNotFoundError, "missing.fit: No such file"),
        ([names[0], tmp_path], OSError, "not a regular file"),
        ([names[0], cut], ValueError, "cut.fit: only"),
        ([names[0], text], ValueError, "notes.fit"),
        ([names[0], small], ValueError, "small.fit: 10 x 10, not the first flat's 37 x 23"),
        ([frames[0], frames[1][:5]], ValueError, "inputs[1]: 37 x 5, not the first flat's 37 x 23"),
        ([frames[0], np.zeros_like(frames[0])], ValueError, "inputs[1]: mean level 0"),
        ([frames[0]], ValueError, "at least two"),
        ([frames[0], frames[1].astype(np.float32) * 0 - 1], ValueError, "inputs[1]: mean level -1: cannot be scaled"),
        ([frames[0], frames[1].astype(np.complex64)], ValueError, "inputs[1]: an array of complex64 is not a frame"),
        ([frames[0], frames[1][None]], ValueError, "inputs[1]: a frame must be a 2-D array, not 3-D"),
        ([frames[0], "x" * 5000], OSError, "File name too long"),
    ]
    for inputs, error, message in cases:
        with pytest.raises(error) as e:
            levelkit.stack(inputs)
        assert message in str(e.value)
    for kw, message in [(dict(method="mode"), "unknown method 'mode'"), (dict(method="sigma", kappa=0.5), "kappa"),
                        (dict(jobs=0), "jobs 0"), (dict(dtype=np.int16), "dtype int16"),
                        (dict(cfa="RGB"), "cfa 'RGB' is not a colour pattern")]:
        with pytest.raises(ValueError, match=message):
            levelkit.stack(frames, **kw)
    # The interpreter goes on, and so does the module.
    assert levelkit.stack(names).shape == frames[0].shape


def test_two_threads_at_once_give_what_one_gives(fits, tmp_path):
    runs = []
    for k in range(4):
        frames, bias = flats(9, shape=(301, 257), seed=20 + k, bias=True)
        d = tmp_path / str(k)
        d.mkdir()
        names, bias_name = write_frames(fits, d, frames, bias)
        inputs, b = (names, bias_name) if k % 2 else (frames, bias)
        runs.append((inputs, b, "sigma" if k < 2 else "median"))
    alone = [levelkit.stack(i, bias=b, method=m, jobs=3) for i, b, m in runs]
    got = [None] * len(runs)
    errors = []

    def work(k):
        try:
            for _ in range(3):
                i, b, m = runs[k]
                got[k] = levelkit.stack(i, bias=b, method=m, jobs=3)
                np.testing.assert_array_equal(got[k], alone[k])
        except Exception as e:  # reported below, from the test's own thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(runs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_the_result_does_not_depend_on_the_threads():
    frames, bias = flats(11, shape=(97, 61), seed=5, bias=True)
    one = levelkit.stack(frames, bias=bias, method="sigma", jobs=1)
    for jobs in (2, 7, None):
        np.testing.assert_array_equal(levelkit.stack(frames, bias=bias, method="sigma", jobs=jobs), one)
