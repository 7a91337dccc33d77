"""astropy's view of FITS files, for the interop tests.

  dump FILE             print "W H" and then the physical values, file order
  cards FILE            print the header's cards, one a line, and then
                        "W H" and the physical values
  write-flat FILE W H   write a 16-bit flat with a capture program's header
                        (about 50 cards) and print its physical values
"""
import sys

import numpy as np
from astropy.io import fits


def dump(path):
    with fits.open(path) as hdul:
        data = hdul[0].data
        h, w = data.shape
        print(w, h)
        print(" ".join(str(int(v)) for v in data.ravel()))


def cards(path):
    with fits.open(path) as hdul:
        for card in hdul[0].header.cards:
            print("%s=%s" % (card.keyword, card.value))
        print("--")
    dump(path)


def write_flat(path, w, h):
    y, x = np.mgrid[0:h, 0:w]
    r2 = ((x - w / 2) ** 2 + (y - h / 2) ** 2) / (w * w / 4 + h * h / 4)
    data = (52000 * (1 - 0.3 * r2) + (x * 31 + y * 17) % 97).astype(np.uint16)
    hdu = fits.PrimaryHDU(data)
    hdr = hdu.header
    cards = [
        ("EXPTIME", 1.5, "exposure in seconds"), ("EXPOSURE", 1.5, ""),
        ("DATE-OBS", "2026-12-19T21:04:11.123", "UTC start"), ("IMAGETYP", "Flat Field", ""),
        ("INSTRUME", "ZWO ASI6200MM Pro", ""), ("TELESCOP", "RC8", ""), ("OBSERVER", "levelkit", ""),
        ("XBINNING", 1, ""), ("YBINNING", 1, ""), ("XPIXSZ", 3.76, ""), ("YPIXSZ", 3.76, ""),
        ("CCD-TEMP", -10.2, "sensor temperature"), ("SET-TEMP", -10.0, ""), ("GAIN", 100, ""),
        ("OFFSET", 50, ""), ("FILTER", "Lum", ""), ("FOCALLEN", 1624, ""), ("APTDIA", 203, ""),
        ("SITELAT", "+48 12 00", ""), ("SITELONG", "+16 22 00", ""), ("OBJECT", "FLAT", ""),
        ("SWCREATE", "capture 3.2", ""), ("ROWORDER", "BOTTOM-UP", ""), ("EGAIN", 0.78, ""),
        ("FOCUSPOS", 12345, ""), ("FOCTEMP", 3.5, ""), ("BAYERPAT", "NONE", ""),
        ("XORGSUBF", 0, ""), ("YORGSUBF", 0, ""), ("READOUTM", "Normal", ""),
    ]
    for key, value, comment in cards:
        hdr[key] = (value, comment)
    for i in range(12):
        hdr.add_comment("capture note %d" % i)
    hdr.add_history("written by the levelkit interop test")
    hdu.writeto(path, overwrite=True)
    print(len(fits.Header.fromfile(path)))
    print(" ".join(str(int(v)) for v in data.ravel()))


def main():
    cmd = sys.argv[1]
    if cmd == "dump":
        dump(sys.argv[2])
    elif cmd == "cards":
        cards(sys.argv[2])
    elif cmd == "write-flat":
        write_flat(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
