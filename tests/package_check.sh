#!/usr/bin/env bash
# Builds the Debian package as `make package` does, checks its fields and
# contents with dpkg-deb, unpacks it into a temporary root and runs the
# programs from there on the sample frames, against the build's own programs.
#   package_check.sh BUILD_DIR VERSION PROGRAM...
# LEVELKIT_PYTHON_MODULE=ON: the build made the Python module, which the
# package must hold and which must import from the unpacked package.
# LEVELKIT_PYTHON_PRELOAD: what the interpreter preloads for a sanitizer
# build's module.
set -euo pipefail
build=$(cd "$1" && pwd) version=$2
shift 2
programs=("$@")

fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in dpkg-deb dpkg-shlibdeps; do
    if ! command -v $tool >/dev/null; then
        echo "SKIP: $tool is not installed (Debian: dpkg-dev)"
        exit 77
    fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" > "$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$tmp/out/levelkit_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$tmp/out"; fail "no $(basename "$deb")"; }

# Fields.
[ "$(dpkg-deb -f "$deb" Package)" = levelkit ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *libc6*) ;; *) fail "Depends lacks libc6: '$depends'" ;; esac
case " ${programs[*]} " in
*" levelview "*) case $depends in *libpng*) ;; *) fail "Depends lacks libpng, which levelview needs: '$depends'" ;; esac ;;
esac
# CFITSIO is loaded for compressed frames, not linked: dpkg-shlibdeps does
# not see it, and the package names it itself.
cfitsio=${LEVELKIT_CFITSIO_PACKAGE:-}
if [ -n "$cfitsio" ]; then
    case ", $depends," in *", $cfitsio "* | *", $cfitsio,"*) ;; *) fail "Depends lacks $cfitsio (CFITSIO): '$depends'" ;; esac
fi

# Contents: every expected file, owned by root, programs executable, and
# nothing outside the usual places (no staging or build paths).
dpkg-deb --contents "$deb" > "$tmp/contents"
declare -A entry
while read -r mode owner _ _ _ path _; do
    entry[$path]="$mode $owner"
done < "$tmp/contents"
expect() {  # PATH MODE
    local e=${entry[./usr/$1]:-}
    [ -n "$e" ] || fail "the package lacks /usr/$1"
    [ "${e% *}" = "$2" ] || fail "/usr/$1 is ${e% *}, not $2"
}
for prog in "${programs[@]}"; do
    expect "bin/$prog" -rwxr-xr-x
    expect "share/man/man1/$prog.1.gz" -rw-r--r--
done
for file in lib/liblevelkit.a include/levelkit/fileio/fileio.h include/levelkit/fileio/cfa.h \
            include/levelkit/util/util.h include/levelkit/globals/globals.h \
            lib/cmake/levelkit/levelkitConfig.cmake lib/cmake/levelkit/levelkitConfigVersion.cmake \
            lib/cmake/levelkit/levelkitTargets.cmake lib/pkgconfig/levelkit.pc share/doc/levelkit/README.md \
            share/doc/levelkit/copyright; do
    expect "$file" -rw-r--r--
done
python=${LEVELKIT_PYTHON_MODULE:-OFF}
pydir=lib/python3/dist-packages/levelkit
if [ "$python" = ON ]; then
    expect "$pydir/__init__.py" -rw-r--r--
    ext=$(cd "$build/python/levelkit" && echo _levelkit.*.so)
    expect "$pydir/$ext" -rw-r--r--
fi
for path in "${!entry[@]}"; do
    [ "${entry[$path]#* }" = root/root ] || fail "$path is owned by ${entry[$path]#* }"
    case $path in
    ./usr/lib/python3/ | ./usr/lib/python3/dist-packages/ | ./usr/$pydir/ | ./usr/$pydir/*)
        [ "$python" = ON ] || fail "$path in the package of a build without the Python module" ;;
    ./ | ./usr/ | ./usr/bin/* | ./usr/lib/ | ./usr/lib/liblevelkit.a | ./usr/lib/cmake/* | ./usr/lib/pkgconfig/* \
    | ./usr/include/ | ./usr/include/levelkit/* | ./usr/share/ | ./usr/share/man/ | ./usr/share/man/man1/* | ./usr/share/doc/ \
    | ./usr/share/doc/levelkit/*) ;;
    *) fail "unexpected $path in the package" ;;
    esac
done

# Unpacked: the pkg-config file names the package's prefix, and the
# programs give what the build's own give, byte for byte.
root=$tmp/root
dpkg-deb -x "$deb" "$root"
grep -qx 'prefix=/usr' "$root/usr/lib/pkgconfig/levelkit.pc" || fail "levelkit.pc: $(grep prefix= "$root/usr/lib/pkgconfig/levelkit.pc")"
if [ "$python" = ON ]; then
    # The package's module, not the build's: the unpacked root's first on
    # the path, and the interpreter started away from the build.
    got=$(cd "$tmp" && PYTHONPATH="$root/usr/lib/python3/dist-packages" \
        LD_PRELOAD="${LEVELKIT_PYTHON_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 /usr/bin/python3 -c \
        'import levelkit; print(levelkit.__version__, levelkit.__file__)') || fail "import levelkit from the package"
    [ "$got" = "$version $root/usr/$pydir/__init__.py" ] || fail "import levelkit from the package gave '$got'"
fi
for prog in "${programs[@]}"; do
    gzip -t "$root/usr/share/man/man1/$prog.1.gz" || fail "$prog.1.gz is not gzip"
done
# The copyright file in Debian's machine-readable form, with the licence.
copyright=$root/usr/share/doc/levelkit/copyright
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright: first line $(head -n 1 "$copyright")"
grep -qx 'Copyright: 2026 the levelkit authors' "$copyright" || fail "copyright: no copyright line for the levelkit authors"
grep -qx 'License: BSD-3-Clause' "$copyright" || fail "copyright: no BSD-3-Clause licence"
grep -qx ' 3. Neither the name of the copyright holder nor the names of its' "$copyright" ||
    fail "copyright: the licence's third clause is missing"

mkdir "$tmp/sample"
"$build/bin/make_sample" "$tmp/sample" > /dev/null
"$build/bin/levelmap" "$tmp/sample/flat.fit" > /dev/null   # the gain map the others read
gzip -c "$tmp/sample/light.fit" > "$tmp/sample/light.fit.gz"
printf 'light.fit\0' > "$tmp/sample/frames.fta"
cat "$tmp/sample/light.fit" >> "$tmp/sample/frames.fta"
# Runs one program from the package in $tmp/pkg and the build's in $tmp/own,
# each on its own copy of the sample frames, and compares what they print
# and write.
same() {  # NAME ARGS...
    local name=$1 side bin
    shift
    for side in pkg own; do
        rm -rf "${tmp:?}/$side"
        cp -r "$tmp/sample" "$tmp/$side"
        bin=$root/usr/bin
        [ $side = own ] && bin=$build/bin
        (cd "$tmp/$side" && set +e && "$bin/$name" "$@" > stdout 2>&1; echo "exit $?" >> stdout)
    done
    diff -r "$tmp/pkg" "$tmp/own" > /dev/null || { diff -r "$tmp/pkg" "$tmp/own" | head; fail "$name $* differs from the build's"; }
    grep -qx 'exit 0' "$tmp/pkg/stdout" || { cat "$tmp/pkg/stdout"; fail "$name $* failed"; }
    echo "ran: $name $*"
}
flats=(flat_0{1..8}.fit)
for prog in "${programs[@]}"; do
    case $prog in
    levelmap) same levelmap flat.fit ;;
    levelfix) same levelfix flat-avg.fit light.fit light-fixed.fit ;;
    ftaextract) same ftaextract frames.fta out ;;
    levelstack) same levelstack -m sigma -o master.fit "${flats[@]}" ;;
    levelbatch)
        same levelbatch -s _cal flat-avg.fit night light.fit
        same levelbatch --flat flat.fit night light.fit
        # A compressed frame: the packaged program loads CFITSIO.
        [ -z "$cfitsio" ] || same levelbatch --flat flat.fit night light.fit.gz
        ;;
    levelview) same levelview flat-avg.fit flat.png ;;
    *) fail "no job for $prog on the sample frames: add one here" ;;
    esac
    case $prog in levelmap | levelfix | ftaextract) continue ;; esac
    out=$("$root/usr/bin/$prog" --version) || fail "$prog --version exited $?"
    [ "$out" = "$prog $version" ] || fail "$prog --version printed '$out', not '$prog $version'"
done
echo "OK: $(basename "$deb") holds ${#entry[@]} entries and its programs run"
