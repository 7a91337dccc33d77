"""Prints the pixels of a saved image as an outside reader sees them.

convert_read.py bmp FILE   -> "FORMAT W H" then the grey levels, top row first
convert_read.py fits FILE  -> "BITPIX W H" then the physical values, in file
                              order (bottom row of the picture first)
"""
import sys


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "bmp":
        from PIL import Image
        with Image.open(path) as im:
            w, h = im.size
            print(im.format, w, h)
            print(" ".join(str(v) for v in im.convert("L").getdata()))
    else:
        from astropy.io import fits
        with fits.open(path) as hdul:
            hdu = hdul[0]
            data = hdu.data
            h, w = data.shape
            print(hdu.header["BITPIX"], w, h)
            print(" ".join(str(int(v)) for v in data.ravel()))


main()
