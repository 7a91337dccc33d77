"""make bench: the Python module against ccdproc on the same files.

levelkit.stack and ccdproc.combine (median, each frame scaled to one level)
of 20 frames of 2048 x 2048 and of 40 frames of 4096 x 4096, each run in a
child interpreter so that its time and peak memory are its own; the two
masters are compared (ccdproc's scaled back to the frames' level). ccdproc
runs once at the large size (several minutes), levelkit best of --runs.
Then levelkit.calibrate of a 61 Mpx frame in memory (with its flat and
dark) against levelbatch --flat -d (--float where it has it) on the same
frame from files.

    /usr/bin/python3 bench/pybench.py --bin BUILD/bin --python BUILD/python
        [--runs 3] [--sizes 20x2048,40x4096] [--no-calibrate] [--dir DIR] [--keep]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

# Each child times its work alone, from the files to the master written,
# not the interpreter's start and imports.
CHILD_STACK = """
import sys, time, numpy as np
sys.path.insert(0, sys.argv[1])
import levelkit
from astropy.io import fits
start = time.perf_counter()
m = levelkit.stack(sys.argv[3:], method="median")
fits.writeto(sys.argv[2], m, overwrite=True)
print(time.perf_counter() - start)
"""

# ccdproc as its users call it for a master flat: median, each frame scaled
# by 1 / its mean, within a memory limit (it combines in pieces past it).
CHILD_CCDPROC = """
import sys, time, numpy as np, ccdproc
start = time.perf_counter()
ccdproc.combine(sys.argv[2:], output_file=sys.argv[1], method="median",
                scale=lambda a: 1 / np.ma.average(a), mem_limit=4e9,
                unit="adu", overwrite_output=True, dtype=np.float32)
print(time.perf_counter() - start)
"""


# calibrate of a frame already in memory, with its flat and dark, best of
# the runs given; the frames are read first, untimed.
CHILD_CALIBRATE = """
import sys, time, numpy as np
sys.path.insert(0, sys.argv[1])
import levelkit
light, flat, dark = (levelkit.read_fits(p)[0] for p in sys.argv[3:6])
best = None
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    out = levelkit.calibrate(light, flat=flat, dark=dark)
    t = time.perf_counter() - start
    best = t if best is None else min(best, t)
print(best)
"""


def child(script, args, cwd):
    """Runs a child interpreter; (seconds its work took, its peak RSS in MB)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen([sys.executable, "-c", script, *args], cwd=cwd, stdout=out, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = status
        out.seek(0)
        err.seek(0)
        if status != 0:
            sys.exit(f"FAILED: {args[0]}...: {err.read().decode(errors='replace')}")
        return float(out.read().decode().split()[-1]), usage.ru_maxrss / 1024


def write_frames(folder, n, side, seed=1):
    """n flats of side x side: one vignetted field at different levels,
    with shot noise, as uint16 FITS (BZERO 32768)."""
    from astropy.io import fits
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:side, 0:side] / side - 0.5
    field = 1 - 0.6 * (x * x + y * y)
    names = []
    for j in range(n):
        level = 20000 + 700 * j
        f = level * field + rng.normal(0, 120, size=field.shape)
        names.append(os.path.join(folder, f"flat_{j:02d}.fit"))
        fits.writeto(names[-1], np.clip(f, 0, 65535).astype(np.uint16))
    return names


def masters_differ(ours, theirs):
    """The largest relative difference of two masters, one scaled to the other."""
    from astropy.io import fits
    ratio = fits.getdata(ours).astype(np.float64) / fits.getdata(theirs).astype(np.float64)
    return float(np.max(np.abs(ratio / np.median(ratio) - 1)))


def write_night(folder, w, h, seed=2):
    """A light, a flat and a dark of w x h, uint16 FITS."""
    from astropy.io import fits
    rng = np.random.default_rng(seed)
    y, x = np.ogrid[0:h, 0:w]
    field = 1 - 0.6 * ((x / w - 0.5) ** 2 + (y / h - 0.5) ** 2)
    names = []
    for name, level, noise in [("light", 3000, 60), ("flat", 30000, 150), ("dark", 400, 20)]:
        data = level * field + rng.normal(0, noise, size=(h, w)).astype(np.float32)
        names.append(os.path.join(folder, name + ".fit"))
        fits.writeto(names[-1], np.clip(data, 0, 65535).astype(np.uint16))
        del data
    return names


def bench_calibrate(a, scratch):
    """calibrate of a 61 Mpx frame in memory against levelbatch on one frame."""
    w, h = 9576, 6388
    folder = os.path.join(scratch, "calibrate")
    os.mkdir(folder)
    print(f"pybench: writing a light, a flat and a dark of {w} x {h}", file=sys.stderr, flush=True)
    light, flat, dark = in_child("write_night", folder, w, h)
    label = f"1 x {w}x{h}"
    batch = os.path.join(a.bin, "levelbatch")
    helptext = subprocess.run([batch, "--help"], capture_output=True, text=True).stdout
    argv = [batch, "--flat"] + (["--float"] if "--float" in helptext else []) + ["-d", dark, flat,
                                                                                  os.path.join(folder, "out"), light]
    subprocess.run(["cat", light, flat, dark], stdout=subprocess.DEVNULL, check=True)
    runs = []
    for _ in range(a.runs):
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        runs.append((time.perf_counter() - start, usage.ru_maxrss / 1024))
        if status != 0:
            sys.exit(f"FAILED: {' '.join(argv)} exited with {status}")
    lb, lrss = min(runs)
    row(" ".join(["levelbatch --flat"] + argv[2:-4]) + " (files)", label, lb, lrss, f"best of {a.runs}")
    t, rss = child(CHILD_CALIBRATE, [a.python, str(a.runs), light, flat, dark], folder)
    met = "met" if t <= 1.2 * lb else "MISSED"
    row("levelkit.calibrate(flat=, dark=) (in memory)", label, t, rss,
        f"{t / lb:.2f} x levelbatch (goal <= 1.2: {met})")
    shutil.rmtree(folder)


def in_child(function, *args):
    """Runs write_frames or write_night in a child interpreter: a child's
    peak RSS starts from its parent's highest, so the parent that starts
    the timed children must never hold the frames itself."""
    code = f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); " \
           f"import pybench; print(repr(pybench.{function}(*{args!r})))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return eval(out.strip().splitlines()[-1])


def row(what, size, t, rss, note=""):
    print(f"{what:<44} {size:<14} {t:9.2f} s {rss:8.0f} MB  {note}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--python", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sizes", default="20x2048,40x4096")
    ap.add_argument("--no-calibrate", action="store_true", help="skip the 61 Mpx calibrate row")
    ap.add_argument("--no-ccdproc", action="store_true", help="time levelkit only")
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    a.python = os.path.abspath(a.python)
    try:
        import astropy  # noqa: F401
    except ImportError:
        print("pybench: astropy is not installed (Debian package python3-astropy): not run")
        return 0
    if not os.path.isdir(os.path.join(a.python, "levelkit")):
        print(f"pybench: the Python module is not built in {a.python}: not run")
        return 0
    have_ccdproc = subprocess.run([sys.executable, "-c", "import ccdproc"], capture_output=True).returncode == 0
    scratch = tempfile.mkdtemp(prefix="levelkit-pybench-", dir=a.dir)
    load = os.getloadavg()[0]
    print(f"Python module benchmark: levelkit.stack against ccdproc.combine, median, scaled; "
          f"{os.cpu_count()} cores, load average {load:.1f} at the start")
    print(f"{'what':<44} {'frames':<14} {'time':>11} {'peak RSS':>11}  ratio", flush=True)
    try:
        for size in a.sizes.split(","):
            n, side = (int(v) for v in size.split("x"))
            folder = os.path.join(scratch, size)
            os.mkdir(folder)
            print(f"pybench: writing {n} frames of {side} x {side}", file=sys.stderr, flush=True)
            names = in_child("write_frames", folder, n, side)
            label = f"{n} x {side}x{side}"
            subprocess.run(["cat", *names], stdout=subprocess.DEVNULL, check=True)  # into the page cache
            ours = [child(CHILD_STACK, [a.python, "levelkit.fit", *names], folder) for _ in range(a.runs)]
            t, rss = min(ours)
            row("levelkit.stack, median (files)", label, t, rss, f"best of {a.runs}")
            if a.no_ccdproc:
                continue
            if not have_ccdproc:
                print("ccdproc: not installed (Debian package python3-ccdproc), not compared")
                continue
            runs = 1 if side * side * n > 100e6 else a.runs
            theirs = [child(CHILD_CCDPROC, ["ccdproc.fit", *names], folder) for _ in range(runs)]
            ct, crss = min(theirs)
            goal = 100 if side >= 4096 else 50
            met = "met" if ct >= goal * t else "MISSED"
            row("ccdproc.combine, median, scaled, 4 GB", label, ct, crss,
                f"levelkit {ct / t:.0f} x faster (goal >= {goal}: {met})" + (", one run" if runs == 1 else ""))
            # The same master: ccdproc's is scaled to a mean of 1.
            diff = in_child("masters_differ", os.path.join(folder, "levelkit.fit"), os.path.join(folder, "ccdproc.fit"))
            print(f"{'  masters agree (levelkit / ccdproc, scaled)':<44} {label:<14} "
                  f"max |difference| {diff:.1e} of the level", flush=True)
            shutil.rmtree(folder)
        if not a.no_calibrate:
            bench_calibrate(a, scratch)
    finally:
        if not a.keep:
            shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
