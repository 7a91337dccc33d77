"""read_fits and write_fits against astropy, for every sample type."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import levelkit
from levelkit import _levelkit

fits = pytest.importorskip("astropy.io.fits", reason="astropy is not installed (Debian: python3-astropy)")

H, W = 7, 13


def pattern(dtype, lo, hi):
    i = np.arange(W * H, dtype=np.float64).reshape(H, W)
    return (lo + (hi - lo) * ((i * 7919) % 97) / 96.0).astype(dtype)


def scaled(data, **cards):
    h = fits.PrimaryHDU(data)
    for k, v in cards.items():
        h.header[k] = v
    return h


def nan_f32():
    f = pattern(np.float32, -50.5, 70000.25)
    f[2, 3] = np.nan
    return f


# name: the HDUs astropy writes. The values read must be astropy's.
FILES = {
    "u8": lambda: fits.PrimaryHDU(pattern(np.uint8, 0, 255)),
    "i8": lambda: fits.PrimaryHDU(pattern(np.int8, -128, 127)),
    "i16": lambda: fits.PrimaryHDU(pattern(np.int16, -30000, 30000)),
    "u16": lambda: fits.PrimaryHDU(pattern(np.uint16, 0, 65535)),
    "i32": lambda: fits.PrimaryHDU(pattern(np.int32, -2000000000, 2000000000)),
    "u32": lambda: fits.PrimaryHDU(pattern(np.uint32, 0, 4000000000)),
    "f32": lambda: fits.PrimaryHDU(nan_f32()),
    "f64": lambda: fits.PrimaryHDU(pattern(np.float64, -1e6, 1e6)),
    "i16-scaled": lambda: scaled(pattern(np.int16, -1000, 1000), BSCALE=0.5, BZERO=100.25),
    "i32-scaled": lambda: scaled(pattern(np.int32, -100000, 100000), BSCALE=3.0, BZERO=-7.0),
    "u8-scaled": lambda: scaled(pattern(np.uint8, 0, 255), BSCALE=2.0),
    "extension": lambda: fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(pattern(np.uint16, 0, 65535))]),
    "plane": lambda: fits.PrimaryHDU(pattern(np.float32, 1, 2).reshape(1, H, W)),
}
COMPRESSED = {
    "rice": "RICE_1", "gzip1": "GZIP_1", "gzip2": "GZIP_2", "hcompress": "HCOMPRESS_1",
}


def write_hdus(path, hdus):
    (hdus if isinstance(hdus, fits.HDUList) else fits.HDUList([hdus])).writeto(path)


def astropy_data(path):
    data = fits.getdata(path)
    return data.reshape(H, W) if data.ndim == 3 else data


def assert_same(ours, expect):
    """Our array: C-contiguous, in the machine's byte order, and astropy's
    values of astropy's type."""
    assert ours.dtype == expect.dtype.newbyteorder("="), (ours.dtype, expect.dtype)
    assert ours.flags.c_contiguous and ours.dtype.isnative
    np.testing.assert_array_equal(ours, expect)


def assert_astropy_reads(path, data):
    got = astropy_data(path)
    assert got.dtype.newbyteorder("=") == data.dtype, (got.dtype, data.dtype)
    np.testing.assert_array_equal(got, data)


@pytest.mark.parametrize("name", sorted(FILES))
def test_reads_what_astropy_reads(tmp_path, name):
    path = tmp_path / f"{name}.fits"
    write_hdus(path, FILES[name]())
    data, cards = levelkit.read_fits(path)
    assert_same(data, astropy_data(path))
    with fits.open(path) as f:
        # The header as the file has it: astropy changes its own once the
        # data are scaled.
        hdu = next(h for h in f if h.header["NAXIS"] > 0)
        assert cards == [c.image for c in hdu.header.cards]


@pytest.mark.parametrize("name", sorted(COMPRESSED))
def test_reads_compressed_files_as_astropy_does(tmp_path, name):
    if not _levelkit.reads_compressed:
        pytest.skip("built without CFITSIO (Debian: libcfitsio-dev)")
    data = pattern(np.uint16, 0, 60000)
    path = tmp_path / "frame.fits.fz"
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(data, compression_type=COMPRESSED[name])]).writeto(path)
    got, cards = levelkit.read_fits(path)
    assert_same(got, astropy_data(path))
    np.testing.assert_array_equal(got, data)  # lossless for integers
    gz = tmp_path / "FRAME"  # a gzip file by its content, whatever its name
    write_hdus(tmp_path / "plain.fits", fits.PrimaryHDU(data))
    subprocess.run(["gzip", "-c", str(tmp_path / "plain.fits")], stdout=open(gz, "wb"), check=True)
    assert_same(levelkit.read_fits(gz)[0], data)


WRITTEN = [np.uint8, np.int8, np.int16, np.uint16, np.int32, np.uint32, np.float32, np.float64]


@pytest.mark.parametrize("dtype", WRITTEN, ids=lambda d: np.dtype(d).name)
def test_writes_every_type_as_astropy_reads_it(tmp_path, dtype):
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    data = pattern(dtype, info.min, info.max) if info else pattern(dtype, -3e4, 7e4)
    if not info:
        data[1, 2] = np.nan
        data[0, 0] = np.inf
    path = tmp_path / "out.fit"
    levelkit.write_fits(path, data, ["OBJECT  = 'M 31'", "EXPTIME =                 30.0",
                                     "HISTORY calibrated"])
    assert_astropy_reads(path, data)
    assert_same(levelkit.read_fits(path)[0], data)
    header = fits.getheader(path)
    assert header["OBJECT"] == "M 31" and header["EXPTIME"] == 30.0
    assert list(header["HISTORY"]) == ["calibrated"]
    if shutil.which("fitsverify"):
        r = subprocess.run(["fitsverify", "-q", "-e", str(path)], capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr


def test_a_files_cards_are_written_back_as_they_came(tmp_path):
    write_hdus(tmp_path / "in.fits", scaled(pattern(np.int16, -1000, 1000), BSCALE=0.5, BZERO=100.25,
                                             EXPTIME=120.0, FILTER="Ha"))
    data, cards = levelkit.read_fits(tmp_path / "in.fits")
    levelkit.write_fits(tmp_path / "out.fits", data, cards)
    out = fits.getheader(tmp_path / "out.fits")
    # The scaling was applied: the floats are written as they are.
    assert out["BITPIX"] == -32 and "BSCALE" not in out and "BZERO" not in out
    assert out["EXPTIME"] == 120.0 and out["FILTER"] == "Ha"
    assert_astropy_reads(tmp_path / "out.fits", levelkit.read_fits(tmp_path / "in.fits")[0])
    np.testing.assert_array_equal(fits.getdata(tmp_path / "out.fits"), fits.getdata(tmp_path / "in.fits"))
    # An astropy Header is taken as its cards.
    levelkit.write_fits(tmp_path / "h.fits", data, fits.getheader(tmp_path / "in.fits"))
    assert fits.getheader(tmp_path / "h.fits")["FILTER"] == "Ha"


def test_arrays_of_any_layout_are_written_in_astropys_order(tmp_path):
    data = pattern(np.float64, 0, 1000)
    big_endian = data.astype(">f8")
    for array in (np.asfortranarray(data), data[:, ::-1].copy()[:, ::-1], big_endian,
                  np.repeat(data, 2, axis=1)[:, ::2]):
        levelkit.write_fits(tmp_path / "x.fit", array)
        assert_astropy_reads(tmp_path / "x.fit", data)


def test_faults_raise_with_the_readers_message(tmp_path):
    write_hdus(tmp_path / "good.fit", fits.PrimaryHDU(pattern(np.uint16, 0, 65535)))
    good = (tmp_path / "good.fit").read_bytes()
    (tmp_path / "cut.fit").write_bytes(good[:2880 + 50])
    (tmp_path / "notes.fit").write_text("SIMPLE? no.\n" * 400)
    write_hdus(tmp_path / "cube.fit", fits.PrimaryHDU(np.zeros((3, 4, 5), np.float32)))
    write_hdus(tmp_path / "empty.fit", fits.PrimaryHDU())
    cases = [
        (tmp_path / "missing.fit", FileNotFoundError, "missing.fit: No such file or directory"),
        (tmp_path, IsADirectoryError, "a directory"),
        (tmp_path / "cut.fit", ValueError, "cut.fit: only 50 bytes"),
        (tmp_path / "notes.fit", ValueError, "notes.fit: "),
        (tmp_path / "cube.fit", ValueError, "cube of 3 planes"),
        (tmp_path / "empty.fit", ValueError, "empty.fit: "),
    ]
    for path, error, message in cases:
        with pytest.raises(error) as e:
            levelkit.read_fits(path)
        assert message in str(e.value)
    data = pattern(np.uint16, 0, 65535)
    for array, cards, message in [
            (data.astype(np.int64), None, "int64 cannot be written"),
            (data.astype(bool), None, "bool cannot be written"),
            (data[None], None, "2-D array, not 3-D"),
            (data, ["X" * 81], r"cards\[0\] is not a FITS card"),
            (data, ["OBJECT  = 'caf\u00e9'"], r"cards\[0\] is not a FITS card"),
            (data, "OBJECT  = 'x'", "not one string")]:
        with pytest.raises(ValueError, match=message):
            levelkit.write_fits(tmp_path / "x.fit", array, cards)
    assert not os.path.exists(tmp_path / "x.fit")
    with pytest.raises(FileNotFoundError):
        levelkit.write_fits(tmp_path / "no" / "such" / "x.fit", data)


def test_a_failed_write_keeps_the_old_file(tmp_path):
    levelkit.write_fits(tmp_path / "keep.fit", pattern(np.uint16, 0, 100))
    before = (tmp_path / "keep.fit").read_bytes()
    # A file-size limit stops the write of the larger frame half way.
    child = f"""
import resource, signal, sys, numpy as np, levelkit
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
try:
    levelkit.write_fits({str(tmp_path / "keep.fit")!r}, np.zeros((100, 100)))
except OSError as e:
    print(type(e).__name__, e)
"""
    r = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("OSError ") and "File too large" in r.stdout, r.stdout
    assert (tmp_path / "keep.fit").read_bytes() == before
    assert os.listdir(tmp_path) == ["keep.fit"]
    if os.path.exists("/dev/full"):
        with pytest.raises(OSError, match="No space left on device"):
            levelkit.write_fits("/dev/full", pattern(np.float64, 0, 1))
