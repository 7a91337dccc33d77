"""The calibration of levelbatch written out plainly in numpy, as the
reference its outputs are compared with:

    calibrated = (v - B - k (D - B)) g + P

16-bit results clamped to 0..65535 and truncated, float results as
computed; bad pixels replaced by the median of their good neighbours.

Usage: calib_reference.py CASE.json; prints "ok", or what differs. The case
names the files and the options of one run (see test_levelbatch_calib.cpp).
"""
import json
import sys

import numpy as np


def read_fits(path):
    """The image of a plain FITS file, top row first, as float64, and its cards."""
    data = open(path, "rb").read()
    cards, at = {}, 0
    while True:
        block = data[at:at + 2880]
        at += 2880
        done = False
        for i in range(0, 2880, 80):
            card = block[i:i + 80].decode("ascii")
            key = card[:8].strip()
            if key == "END":
                done = True
                break
            if card[8:10] == "= ":
                cards[key] = card[10:].split("/")[0].strip()
        if done:
            break
    bitpix, w, h = int(cards["BITPIX"]), int(cards["NAXIS1"]), int(cards["NAXIS2"])
    dtype = {16: ">i2", -32: ">f4", 8: "u1", 32: ">i4", -64: ">f8"}[bitpix]
    count = w * h
    raw = np.frombuffer(data, dtype=dtype, count=count, offset=at).astype(np.float64)
    raw = raw * float(cards.get("BSCALE", "1")) + float(cards.get("BZERO", "0"))
    image = np.flipud(raw.reshape(h, w)).copy()
    if CLEARED:
        image[0, 0] = image[0, 1] = 0  # the reader clears pixels 0 and 1 as it loads
    return image, cards


CLEARED = True


def read_map(path):
    lines = open(path).read().split("\n")
    w, h = (int(x) for x in lines[0].split())
    return np.array([float(x) for x in lines[1:1 + w * h]]).reshape(h, w)


def exact_gains(flat):
    """The gains of a flat read as stored: the mean over every pixel over the
    pixel, in double; a pixel of 0 gets gain 1."""
    values = flat.reshape(-1)
    mean = values[np.isfinite(values)].mean()
    with np.errstate(divide="ignore", invalid="ignore"):
        gains = np.where(values == 0, 1.0, mean / values)
    return gains.reshape(flat.shape), mean


def levelmap_gains(flat):
    """The gains levelmap writes for a 16-bit flat, as levelfix reads them."""
    n = flat.size
    values = flat.reshape(-1)
    mean = values[2:].sum() / (n - 2)
    gains = np.array([1.0 if v == 0 else float("%f" % (mean / v)) for v in values])
    gains[:2] = 1.0
    return gains.reshape(flat.shape), mean


def robust(values):
    median = np.median(values)
    return median, 1.4826 * np.median(np.abs(values - median))


def replace(out, bad, integer):
    h, w = out.shape
    before = out.copy()
    for y, x in zip(*np.nonzero(bad)):
        near = [before[y + dy, x + dx] for dy in (-1, 0, 1) for dx in (-1, 0, 1)
                if (dy or dx) and 0 <= y + dy < h and 0 <= x + dx < w and not bad[y + dy, x + dx]]
        if not near:
            continue
        near.sort()
        m = len(near)
        median = near[m // 2] if m % 2 else (near[m // 2 - 1] + near[m // 2]) / 2
        out[y, x] = np.trunc(median) if integer else float(np.float32(median))


def main():
    case = json.load(open(sys.argv[1]))
    global CLEARED
    # levelbatch --bare loads frames as levelfix does (pixels 0 and 1
    # cleared, the markers written) and takes levelmap's gains; otherwise
    # every pixel is read as stored and a flat's gains are exact.
    bare = case.get("bare", False)
    CLEARED = bare
    bias = read_fits(case["bias"])[0] if case.get("bias") else None
    dark = read_fits(case["dark"])[0] if case.get("dark") else None
    if case.get("flat"):
        flat = read_fits(case["flat"])[0]
        gains, mean = levelmap_gains(flat) if bare else exact_gains(flat)
    else:
        gains, flat = read_map(case["map"]), None
    shape = gains.shape
    bad = np.zeros(shape, dtype=bool)
    kappa = case.get("cosmetic")
    if kappa is not None:
        if dark is not None:
            d = dark - (bias if bias is not None else 0)
            median, sigma = robust(d.reshape(-1))
            bad |= (d > median + kappa * sigma) | (d < median - kappa * sigma)
        if flat is not None:
            dead = flat <= 0.1 * mean
            if bare:
                dead[0, 0] = dead[0, 1] = False
        else:
            dead = ~(gains < 10)
        bad |= dead
    for x, y in case.get("listed", []):
        bad[shape[0] - y, x - 1] = True
    pedestal = case.get("pedestal", 0.0)
    problems = []
    for frame in case["frames"]:
        v, _ = read_fits(frame["in"])
        k = frame.get("k", 1.0)
        b = bias if bias is not None else 0.0
        if dark is not None:
            x = (v - b - k * (dark - b)) * gains
        else:
            x = (v - b) * gains
        x = x + pedestal
        integer = case.get("out", "u16") == "u16"
        if integer:
            x = np.trunc(np.clip(np.nan_to_num(x, nan=0.0), 0, 65535))
        else:
            x = x.astype(np.float32).astype(np.float64)
        replace(x, bad, integer)
        got, _ = read_fits(frame["out"])
        if bare:
            # The writer's markers in pixels 0 and 1 of the top row.
            got[0, 0], got[0, 1] = x[0, 0], x[0, 1]
        differ = np.argwhere(~((got == x) | (np.isnan(got) & np.isnan(x))))
        if len(differ):
            y0, x0 = differ[0]
            problems.append("%s: %d pixels differ, first (%d, %d): %r, want %r"
                            % (frame["out"], len(differ), x0, y0, got[y0, x0], x[y0, x0]))
    print("\n".join(problems) if problems else "ok")


main()
