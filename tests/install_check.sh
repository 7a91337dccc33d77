#!/usr/bin/env bash
# Builds a C and a C++ program outside the tree against levelkit installed
# into a temporary prefix, through the CMake package (find-package) or
# through levelkit.pc (pkg-config), and runs them on a sample frame.
#   install_check.sh find-package|pkg-config BUILD_DIR SOURCE_DIR VERSION CC CXX
# LEVELKIT_CONSUMER_LDFLAGS: link flags the consumers need to link this
# build's archive (the sanitizer or coverage runtime).
set -euo pipefail
mode=$1 build=$(cd "$2" && pwd) src=$(cd "$3" && pwd) version=$4 cc=$5 cxx=$6
ldflags=${LEVELKIT_CONSUMER_LDFLAGS:-}

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$mode" = pkg-config ] && ! command -v pkg-config >/dev/null; then
    echo "SKIP: pkg-config is not installed (Debian: pkg-config)"
    exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" > "$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
"$build/bin/make_sample" "$tmp" > /dev/null
flat=$tmp/flat.fit

# The headers in include/levelkit/ only, nothing else directly in include/.
[ "$(ls "$prefix/include")" = levelkit ] || fail "include/ holds $(echo $(ls "$prefix/include")), not levelkit/ alone"
[ -f "$prefix/include/levelkit/fileio/fileio.h" ] || fail "no include/levelkit/fileio/fileio.h"

# The C++ consumer prints the mean of pixels 2 onward as levelmap does.
expect_mean=$("$prefix/bin/levelmap" "$flat" | sed -n 's/^Average = \([0-9.]*\) *$/\1/p')
[ -n "$expect_mean" ] || fail "the installed levelmap printed no mean"

# Runs both consumers from DIR and checks what they print and write.
run_consumers() {
    local dir=$1 out
    out=$("$dir/consumer_c" "$flat" "$tmp/copy.fit") || fail "consumer_c exited $?"
    [ "$out" = "C: 640 x 480, 16-bit fit" ] || fail "consumer_c printed '$out'"
    [ -s "$tmp/copy.fit" ] || fail "consumer_c wrote no copy"
    rm -f "$tmp/copy.fit"
    out=$("$dir/consumer_cxx" "$flat") || fail "consumer_cxx exited $?"
    [ "$out" = "C++: 640 x 480, mean $expect_mean" ] || fail "consumer_cxx printed '$out', levelmap's mean is $expect_mean"
}

case $mode in
find-package)
    configure() {  # LANG VERSION
        cmake -S "$src/tests/consumer/$1" -B "$tmp/build-$1-$2" \
            -DCMAKE_PREFIX_PATH="$prefix" -DLEVELKIT_WANTED_VERSION="$2" \
            -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
            -DCMAKE_EXE_LINKER_FLAGS="$ldflags" > "$tmp/configure-$1-$2.log" 2>&1
    }
    for lang in c cxx; do
        configure $lang "$version" || { cat "$tmp/configure-$lang-$version.log"; fail "find_package(levelkit $version) in a $lang project"; }
        cmake --build "$tmp/build-$lang-$version" > "$tmp/build-$lang.log" 2>&1 || { cat "$tmp/build-$lang.log"; fail "building the $lang consumer"; }
        cp "$tmp/build-$lang-$version"/consumer_* "$tmp/"
    done
    run_consumers "$tmp"
    # The version file: an older minor release is satisfied, the next major is not.
    major=${version%%.*}
    configure c "$major.0" || fail "find_package(levelkit $major.0) refused version $version"
    if configure c "$((major + 1)).0"; then
        fail "find_package(levelkit $((major + 1)).0) accepted version $version"
    fi
    ;;
pkg-config)
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    got=$(pkg-config --modversion levelkit) || fail "pkg-config does not find levelkit.pc"
    [ "$got" = "$version" ] || fail "levelkit.pc says version $got, the build $version"
    read -r -a cflags <<< "$(pkg-config --cflags levelkit)"
    read -r -a libs <<< "$(pkg-config --libs levelkit)"
    read -r -a extra <<< "$ldflags"
    "$cc" -std=c99 -Wall -Wextra -Werror "${cflags[@]}" "$src/tests/consumer/c/consumer.c" \
        -o "$tmp/consumer_c" "${extra[@]}" "${libs[@]}" || fail "cc with pkg-config's flags"
    "$cxx" -std=c++17 -Wall -Wextra -Werror "${cflags[@]}" "$src/tests/consumer/cxx/consumer.cpp" \
        -o "$tmp/consumer_cxx" "${extra[@]}" "${libs[@]}" || fail "c++ with pkg-config's flags"
    run_consumers "$tmp"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "OK: a C and a C++ program built through $mode against levelkit $version and ran"
