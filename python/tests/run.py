"""Runs one test file of the Python module with pytest, for ctest: exit 77
(skipped) with the reason when pytest or numpy is missing."""
import sys

for module, package in (("pytest", "python3-pytest"), ("numpy", "python3-numpy")):
    try:
        __import__(module)
    except ImportError:
        print(f"SKIP: {module} is not installed (Debian: {package})")
        sys.exit(77)

import pytest

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "-rs", sys.argv[1]]))
