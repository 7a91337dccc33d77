"""What the module's tests share: the build's programs and small FITS frames."""
import os
import subprocess

import numpy as np
import pytest


def program(name):
    """The build's program `name` (LEVELKIT_BIN_DIR, set by ctest)."""
    path = os.path.join(os.environ.get("LEVELKIT_BIN_DIR", ""), name)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is not built")
    return path


def run(*argv):
    """Runs a program; the completed process, which must have succeeded."""
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True)
    assert r.returncode == 0, f"{argv}: {r.stdout}{r.stderr}"
    return r


@pytest.fixture
def fits():
    """astropy.io.fits, or the test is skipped."""
    return pytest.importorskip("astropy.io.fits", reason="astropy is not installed (Debian: python3-astropy)")


def flats(n, shape=(23, 37), seed=1, bias=False):
    """n uint16 flats of different levels with ties, 0 and 65535 among the
    values, and (bias=True) a bias that exceeds the flats at some pixels:
    (flats, bias or None)."""
    rng = np.random.default_rng(seed)
    h, w = shape
    ramp = (90 + np.arange(h * w) % 20).reshape(h, w)
    out = []
    for j in range(n):
        level = 20000 + 3000 * (j % 5) + 137 * j
        f = level * ramp // 100 + 8 * (rng.integers(0, 5, size=(h, w)) - 2)
        f = np.clip(f, 0, 65535).astype(np.uint16)
        f[0, 7] = 0
        f[1, 8] = 65535
        f[-1, j % 3] = 65535 if j % 2 else 0
        out.append(f)
    b = None
    if bias:
        b = (900 + rng.integers(0, 200, size=(h, w))).astype(np.uint16)
        b[2, 5] = 65535
    return out, b
