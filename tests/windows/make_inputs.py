#!/usr/bin/env python3
"""Writes the cross-check's inputs into a folder: FITS frames with one- and
two-block headers, a faint frame that loading stretches, a gain map with
odd lines, and frame archives (crosscheck.sh)."""
import os
import random
import struct
import sys

W, H = 64, 48


def card(key, value):
    return ("%-8.8s= %20s" % (key, value)).ljust(80)


def fits(values, bitpix=16, extra=0):
    cards = [card("SIMPLE", "T"), card("BITPIX", str(bitpix)), card("NAXIS", "2"),
             card("NAXIS1", str(W)), card("NAXIS2", str(H))]
    if bitpix == 16:
        cards.append(card("BZERO", "32768"))
    cards += [("COMMENT card %d of a capture program" % i).ljust(80) for i in range(extra)]
    cards.append("END".ljust(80))
    head = "".join(cards)
    head += " " * (-len(head) % 2880)
    if bitpix == 16:
        data = b"".join(struct.pack(">h", v - 32768) for v in values)
    else:
        data = bytes(values)
    return head.encode("ascii") + data + b"\0" * (-len(data) % 2880)


def entry(name, body):
    return name.encode("latin-1") + b"\0" + body


def main():
    out = sys.argv[1]
    rng = random.Random(16)
    frame = [(1000 + 37 * i + rng.randrange(4000)) % 65536 for i in range(W * H)]
    flat = [30000 + (x * 97 + y * 131) % 9000 + rng.randrange(50) for y in range(H) for x in range(W)]
    faint = [200 + rng.randrange(3000) for _ in range(W * H)]
    files = {
        "frame.fit": fits(frame),
        "frame2.fit": fits(frame, extra=40),
        "flat.fit": fits(flat),
        "flat2.fit": fits(flat, extra=36),
        "faint.fit": fits(faint),
        "frame8.fit": fits([v >> 8 for v in frame], bitpix=8),
    }
    # A gain map with the forms a hand-edited or foreign map may hold.
    odd = ["1.000000", " 1.5", "\t2.0", "+1.25", "1e0", "0x1p0", "1.0000000000000000000001",
           "0.99999999999999999999", "  1.047319  trailing", "1.5\r", "7.1234567890123456789e-1",
           "1.", ".5", "1.047319", "0.9999999", "3.14159265358979323846264338327950288",
           "1.7976931348623157e308", "4.9e-324", "2.2250738585072011e-308", "1e-400", "-0.0"]
    lines = odd + ["%f" % (0.5 + rng.random()) for _ in range(W * H - len(odd))]
    files["odd.txt"] = ("%d %d\r\n" % (W, H) + "\n".join(lines) + "\n").encode("ascii")
    files["pack.fta"] = (entry("a.fit", fits(frame)) + entry("b.bmp", fits(frame)) +
                         entry("c.fit", fits([v >> 8 for v in frame], bitpix=8)) +
                         entry("d.bmp", fits(faint)))
    files["device.fta"] = entry("a.fit", fits(frame)) + entry("aux.fit", fits(frame))
    files["drive.fta"] = entry("C:x.fit", fits(frame))
    files["climb.fta"] = entry("a.fit", fits(frame)) + entry("..\\up.fit", fits(frame))
    files["flat3.fit"] = fits([v + rng.randrange(300) for v in flat])
    # A name outside every ANSI code page.
    files["\u5e73\u00e4.fit"] = fits(flat)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


main()
