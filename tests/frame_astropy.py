#!/usr/bin/python3
# The frame reader's reference: FITS files as astropy writes them, and the
# values astropy reads from them.
#
#   frame_astropy.py make DIR   writes DIR/NAME.<ext> and DIR/NAME.native
#                               (astropy's data as read, C order, little-
#                               endian, file row order) and prints one line
#                               "NAME FILE DTYPE" per case
#   frame_astropy.py read FILE  prints the dtype and every value, in file
#                               order, one line
import gzip
import os
import sys

import numpy as np
from astropy.io import fits

W, H = 13, 7


def pattern(dtype, lo, hi):
    i = np.arange(W * H, dtype=np.float64).reshape(H, W)
    v = lo + (hi - lo) * ((i * 7919) % 97) / 96.0
    return v.astype(dtype)


def cases():
    c = {}
    c["u8"] = fits.PrimaryHDU(pattern(np.uint8, 0, 255))
    c["i16"] = fits.PrimaryHDU(pattern(np.int16, -30000, 30000))
    c["u16"] = fits.PrimaryHDU(pattern(np.uint16, 0, 65535))
    c["i32"] = fits.PrimaryHDU(pattern(np.int32, -2000000000, 2000000000))
    c["u32"] = fits.PrimaryHDU(pattern(np.uint32, 0, 4000000000))
    f32 = pattern(np.float32, -50.5, 70000.25)
    f32[2, 3] = np.nan
    c["f32"] = fits.PrimaryHDU(f32)
    c["f64"] = fits.PrimaryHDU(pattern(np.float64, -1e6, 1e6))
    c["unit"] = fits.PrimaryHDU(pattern(np.float32, 0, 1))
    # Scaled integers: astropy's floats.
    h = fits.PrimaryHDU(pattern(np.int16, -1000, 1000))
    h.header["BSCALE"] = 0.5
    h.header["BZERO"] = 100.25
    c["i16scaled"] = h
    h = fits.PrimaryHDU(pattern(np.int32, -100000, 100000))
    h.header["BSCALE"] = 3.0
    h.header["BZERO"] = -7.0
    c["i32scaled"] = h
    h = fits.PrimaryHDU(pattern(np.int16, -5, 5))
    h.header["BLANK"] = 5
    c["i16blank"] = h
    # The image in an extension, behind an empty primary HDU.
    c["ext"] = fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(pattern(np.uint16, 0, 65535))])
    c["plane"] = fits.PrimaryHDU(pattern(np.float32, 1, 2).reshape(1, H, W))
    for name, kind in [("rice", "RICE_1"), ("gzip1", "GZIP_1"), ("gzip2", "GZIP_2"),
                       ("hcomp", "HCOMPRESS_1")]:
        # (PLIO_1: astropy 5.2 fails on it; the tests make it with fpack.)
        data = pattern(np.uint16, 0, 60000)
        c["fz_" + name] = fits.HDUList([fits.PrimaryHDU(),
                                        fits.CompImageHDU(data, compression_type=kind)])
    q = pattern(np.float32, 0, 1000)
    q[1, 1] = np.nan
    c["fz_float"] = fits.HDUList([fits.PrimaryHDU(),
                                  fits.CompImageHDU(q, compression_type="RICE_1", quantize_level=16)])
    c["gz"] = fits.PrimaryHDU(pattern(np.int16, -300, 300))
    return c


def make(out):
    for name, hdu in cases().items():
        hdul = hdu if isinstance(hdu, fits.HDUList) else fits.HDUList([hdu])
        ext = ".fits.fz" if name.startswith("fz_") else ".fits.gz" if name == "gz" else ".fits"
        path = os.path.join(out, name + ext)
        if name == "gz":
            plain = os.path.join(out, name + ".plain")
            hdul.writeto(plain, overwrite=True)
            with open(plain, "rb") as src, gzip.open(path, "wb") as dst:
                dst.write(src.read())
            os.remove(plain)
        else:
            hdul.writeto(path, overwrite=True)
        with fits.open(path) as back:
            hdu = next(h for h in back if h.data is not None)
            data = np.ascontiguousarray(hdu.data.reshape(H, W))
        data.astype(data.dtype.newbyteorder("<")).tofile(os.path.join(out, name + ".native"))
        print(name, os.path.basename(path), data.dtype.name)


def read(path):
    with fits.open(path) as f:
        data = f[0].data
        print(data.dtype.name, " ".join(repr(float(v)) for v in data.ravel()))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        read(sys.argv[2])
