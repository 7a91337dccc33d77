#!/usr/bin/env python3
"""Writes the seed files of fuzz/corpus/: small, valid files of each kind
that the fuzzers start from. Run it again after changing it; the files it
writes are committed."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def card(keyword, value=None):
    if value is None:
        text = keyword
    else:
        text = "%-8.8s= %20s" % (keyword, value)
    return text.ljust(80)[:80].encode("ascii")


def header(cards):
    h = b"".join(cards)
    if len(h) % 2880:
        h += b" " * (2880 - len(h) % 2880)
    return h


def pad(data):
    if len(data) % 2880:
        data += b"\0" * (2880 - len(data) % 2880)
    return data


def fits(bitpix, w, h, pixels, extra=(), bzero=None, fill=True, blank_cards=0):
    cards = [card("SIMPLE", "T"), card("BITPIX", str(bitpix)), card("NAXIS", "2"),
             card("NAXIS1", str(w)), card("NAXIS2", str(h))]
    if bzero is not None:
        cards.append(card("BZERO", str(bzero)))
    cards += list(extra)
    cards += [card("COMMENT", "filler")] * blank_cards
    cards.append(card("END"))
    if bitpix == 16:
        data = b"".join(struct.pack(">h", v - (bzero or 0)) for v in pixels)
    else:
        data = bytes(pixels)
    return header(cards) + (pad(data) if fill else data)


def bmp(width, height, depth, rows, cmap=None):
    """rows: stored order (bottom first), each a bytes of pixel values."""
    entries = len(cmap) if cmap is not None else 0
    offset = 54 + 4 * entries
    stored = width * (1 if depth == 8 else 3)
    padding = (4 - stored % 4) % 4
    body = b"".join(r + b"\0" * padding for r in rows)
    head = b"BM" + struct.pack("<IHHI", offset + len(body), 0, 0, offset)
    head += struct.pack("<IiiHHIIiiII", 40, width, height, 1, depth, 0, len(body), 2835, 2835,
                        entries if depth == 8 and entries != 256 else 0, 0)
    mapbytes = b"".join(bytes(e) for e in cmap) if cmap is not None else b""
    return head + mapbytes + body


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    ramp16 = [1000 * (i + 1) for i in range(6)]
    write("fits", "f16-3x2.fit", fits(16, 3, 2, ramp16, bzero=32768))
    write("fits", "f16-faint-nofill.fit", fits(16, 3, 2, [0, 1, 2, 200, 255, 7], bzero=32768,
                                               fill=False))
    write("fits", "f16-bright-signed.fit", fits(16, 2, 2, [-30000, 0, 30000, 12], bzero=None))
    write("fits", "f8-3x2.fit", fits(8, 3, 2, [0, 50, 100, 150, 200, 250], bzero=128))
    write("fits", "f16-timestamp.fit",
          fits(16, 2, 2, [40000, 50000, 60000, 65535], bzero=32768,
               extra=[card("BSCALE", "1"),
                      card("COMMENT = '__TIMESTAMP' 1700000000/123456789012345")]))
    # A header of two blocks: END is the 41st card.
    write("fits", "f16-two-blocks.fit",
          fits(16, 2, 3, [5000, 6000, 7000, 8000, 9000, 10000], bzero=32768, blank_cards=34,
               fill=False))
    # END among the first cards, the rest of the block blank.
    write("fits", "f8-1x1-noend.fit",
          header([card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "2"),
                  card("NAXIS1", "1"), card("NAXIS2", "1")]) + b"\x80")

    grey = [(i, i, i, 0) for i in range(256)]
    write("bmp", "b8-grey-3x2.bmp", bmp(3, 2, 8, [bytes([0, 128, 255]), bytes([1, 2, 3])], grey))
    colour = [(i * 16 % 256, i * 8 % 256, i * 4 % 256, 0) for i in range(16)]
    write("bmp", "b8-colour16-2x2.bmp", bmp(2, 2, 8, [bytes([0, 15]), bytes([7, 8])], colour))
    small_grey = [(i * 17, i * 17, i * 17, 0) for i in range(16)]
    write("bmp", "b8-grey16-5x1.bmp", bmp(5, 1, 8, [bytes([0, 3, 6, 9, 15])], small_grey))
    write("bmp", "b24-2x2.bmp", bmp(2, 2, 24, [bytes([1, 2, 3, 4, 5, 6]),
                                               bytes([7, 8, 9, 10, 11, 12])]))
    write("bmp", "b24-1x3.bmp", bmp(1, 3, 24, [bytes([9, 9, 9])] * 3))

    write("ppm", "p6.ppm", b"P6\n3 2\n255\n" + bytes(18))
    write("ppm", "p3-comment.ppm", b"P3\n# made by hand\n2 1\r\n65535\n0 0 0 1 1 1\n")
    write("ppm", "p6-split-token.ppm", b"P6 6#note\n4\t2 255 " + bytes(24))

    def entry(name, data):
        return name.encode("ascii") + b"\0" + data

    e1 = entry("f1.fit", fits(16, 2, 2, [30000, 31000, 32000, 33000], bzero=32768))
    e2 = entry("f2.fts", fits(8, 3, 1, [1, 2, 3]))
    e3 = entry("grey.bmp", fits(16, 2, 1, [100, 60000], bzero=32768))
    write("archive", "one.fta", e1)
    write("archive", "three.fta", e1 + e2 + e3)
    write("archive", "last-fill-missing.fta",
          entry("a.fits", fits(16, 1, 1, [20000], bzero=32768, fill=False)))
    write("archive", "empty.fta", b"")

    write("gainmap", "plain.txt",
          b"3 2\n1.000000\n1.000000\n0.987654\n1.250000\n65535.000000\n0.000001\n")
    write("gainmap", "odd-forms.txt",
          b"2 3\n 1.5 junk\n-2\n1e3\n+0.25\n0x1p-2\n" + b"7" * 90 + b"\n")
    write("gainmap", "crlf-short.txt", b"2 2\r\n1.0\r\n2.0\r\n")


if __name__ == "__main__":
    main()
