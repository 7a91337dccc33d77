#!/bin/sh
# make test-windows: the Windows build's tests under Wine (CTest runs each
# through wine-run), then crosscheck.sh. Arguments: the Windows build, the
# Linux build, parallel jobs.
set -u
win=$(cd "${1:-build-windows}" && pwd)
linux=$(cd "${2:-build}" && pwd)
jobs=${3:-2}
here=$(cd "$(dirname "$0")" && pwd)

export WINEPREFIX="$win/wine"
export WINEDEBUG=-all
# One Wine server for the whole run, rather than one started and stopped
# around each program; stopped at the end.
# It holds no stream of this script's (its output stays open as long as
# it runs), and it ends, with every Wine process of the prefix, at the end.
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
trap '/usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1' EXIT
# The first program sets the prefix up (some seconds, once).
"$here/wine-run" "$win/bin/c_api_check.exe" </dev/null >/dev/null 2>&1

# The tests' scratch files in a folder of this run's, removed at the end:
# a body that ends by exit() in lk::InChild can leave a file open, which
# Windows does not let its TempDir remove. A short name, as some tests
# need a short absolute path.
scratch=$(mktemp -d /tmp/lkw-XXXXXX)
export LEVELKIT_TEST_TMPDIR="$scratch"
trap '/usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1; rm -rf "$scratch"' EXIT

status=0
# A test that fails is run once more: under Wine on a loaded machine a run
# can stumble (seen once in many runs); a real fault fails both times.
(cd "$win" && ctest --output-on-failure -j "$jobs" --repeat until-pass:2) || status=1
sh "$here/crosscheck.sh" "$linux/bin" "$win/bin" || status=1
exit $status
