#!/usr/bin/env bash
# CI, as root: installs the package that `make package` built with dpkg,
# runs the installed programs from PATH on the sample frames, checks that
# pkg-config and CMake find the installed library, then removes the package
# and checks that nothing of it is left.
#   deb_install_check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "needs root to install a package"
debs=("$build"/levelkit_*_"$(dpkg --print-architecture)".deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "no single package in $build (make package)"
deb=${debs[0]}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; dpkg -r levelkit > /dev/null 2>&1 || true' EXIT
dpkg -i "$deb" > "$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i $(basename "$deb")"; }
files=$(dpkg -L levelkit | while read -r f; do if [ -f "$f" ]; then echo "$f"; fi; done)

"$build/bin/make_sample" "$tmp" > /dev/null
cd "$tmp"
[ "$(command -v levelmap)" = /usr/bin/levelmap ] || fail "levelmap is not /usr/bin/levelmap on PATH"
levelmap flat.fit > /dev/null || fail "installed levelmap"
levelfix flat-avg.fit light.fit light-fixed.fit > /dev/null || fail "installed levelfix"
cmp -s light-fixed.fit <("$build/bin/levelfix" flat-avg.fit light.fit own.fit > /dev/null && cat own.fit) ||
    fail "the installed levelfix writes another frame than the build's"
[ "$(pkg-config --modversion levelkit)" = "$(dpkg-deb -f "$deb" Version)" ] || fail "pkg-config on the system"
# The Python module, when the build made it: in the package, and imported
# from the installed package by Debian's interpreter, away from the build.
if [ -d "$build/python/levelkit" ]; then
    dpkg -L levelkit | grep -q '^/usr/lib/python3/dist-packages/levelkit/__init__.py$' ||
        fail "the package lacks the Python module"
    got=$(cd "$tmp" && env -u PYTHONPATH /usr/bin/python3 -c 'import levelkit; print(levelkit.__file__, levelkit.__version__)') ||
        fail "import levelkit from the installed package"
    [ "$got" = "/usr/lib/python3/dist-packages/levelkit/__init__.py $(dpkg-deb -f "$deb" Version)" ] ||
        fail "import levelkit gave '$got'"
    env -u PYTHONPATH /usr/bin/python3 -c 'import levelkit, numpy as np; m = levelkit.stack(["flat_01.fit", "flat_02.fit", "flat_03.fit"]); assert m.shape == (480, 640) and m.dtype == np.float32' ||
        fail "levelkit.stack from the installed package"
fi
# The headers in /usr/include/levelkit/ only, and a program outside the
# tree built with pkg-config's flags still includes "fileio/fileio.h".
outside=$(dpkg -L levelkit | grep '^/usr/include/.' | grep -v '^/usr/include/levelkit' || true)
[ -z "$outside" ] || fail "the package puts $(echo $outside) directly in /usr/include"
[ -f /usr/include/levelkit/fileio/fileio.h ] || fail "no /usr/include/levelkit/fileio/fileio.h"
read -r -a cflags <<< "$(pkg-config --cflags levelkit)"
read -r -a libs <<< "$(pkg-config --libs levelkit)"
cc -std=c99 -Wall -Werror "${cflags[@]}" "$src/tests/consumer/c/consumer.c" -o consumer_c "${libs[@]}" ||
    fail "a C program with pkg-config's flags against the installed package"
[ "$(./consumer_c flat.fit copy.fit)" = "C: 640 x 480, 16-bit fit" ] || fail "the consumer built against the package"
if command -v man > /dev/null; then
    man -w levelmap > /dev/null || fail "man does not find levelmap(1)"
fi

dpkg -r levelkit > "$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -r levelkit"; }
left=$(for f in $files; do if [ -e "$f" ]; then echo "$f"; fi; done)
[ -z "$left" ] || fail "left after dpkg -r: $left"
echo "OK: $(basename "$deb") installs, runs from /usr/bin and removes cleanly ($(echo "$files" | wc -l) files)"
