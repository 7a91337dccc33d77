#!/bin/sh
# The Linux and the Windows programs on the same inputs: every file they
# write and every line they print (line ends aside) must be the same, and
# their exit statuses too. Then fitsverify, astropy and Pillow check the
# files that the Windows programs wrote.
#   crosscheck.sh LINUX_BIN WINDOWS_BIN
set -u
lbin=$1
wbin=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/levelkit-cross-XXXXXX)
[ -n "${CROSSCHECK_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
python3 "$here/make_inputs.py" "$work/in" || exit 1

cases=0
failed=0
# side NAME SIDE PROGRAM ARGS...: the program in a fresh copy of the inputs
# on one system.
side() {
    name=$1
    sd=$2
    prog=$3
    shift 3
    d="$work/$name/$sd"
    rm -rf "$d"
    mkdir -p "$d"
    cp -R "$work/in/." "$d/"
    if [ $sd = linux ]; then
        (cd "$d" && "$lbin/$prog" "$@" >../$sd.raw 2>../$sd.err)
    else
        (cd "$d" && "$here/wine-run" "$wbin/$prog.exe" "$@" >../$sd.raw 2>../$sd.err)
    fi
    echo $? >"$work/$name/$sd.status"
    tr -d '\r' <"$work/$name/$sd.raw" >"$work/$name/$sd.out"
}

# differs NAME: what differs between the two systems' runs, or nothing.
differs() {
    problem=""
    cmp -s "$work/$1/linux.status" "$work/$1/windows.status" ||
        problem="exit status $(cat "$work/$1/linux.status") on Linux, $(cat "$work/$1/windows.status") on Windows"
    cmp -s "$work/$1/linux.out" "$work/$1/windows.out" || problem="$problem; standard output differs"
    diff -r "$work/$1/linux" "$work/$1/windows" >/dev/null || problem="$problem; files differ"
}

# run NAME PROGRAM ARGS...: the program on each system, compared. Wine on a
# loaded machine can lose its server in the middle of a run (seen once in
# many runs), so a Windows run that differs is made once more; a real
# difference differs both times.
run() {
    name=$1
    shift
    cases=$((cases + 1))
    side "$name" linux "$@"
    side "$name" windows "$@"
    differs "$name"
    if [ -n "$problem" ]; then
        echo "again $name: $problem"
        side "$name" windows "$@"
        differs "$name"
    fi
    if [ -n "$problem" ]; then
        failed=$((failed + 1))
        echo "FAIL $name ($*): $problem"
        diff "$work/$name/linux.out" "$work/$name/windows.out" | head -20
        diff -r "$work/$name/linux" "$work/$name/windows" | head -20
    else
        echo "ok   $name ($*)"
    fi
}

# A case of several steps: a shell function run as one program would be
# too much machinery; the steps are cases of their own, each on the inputs
# and what the step before wrote.
run demo-sample make_sample .
run levelmap-1block levelmap flat.fit
run levelmap-2blocks levelmap flat2.fit
cp "$work/levelmap-1block/linux/flat-avg.fit" "$work/in/flat-avg.fit"
cp "$work/levelmap-2blocks/linux/flat2-avg.fit" "$work/in/flat2-avg.fit"
run levelfix-1block levelfix flat-avg.fit frame.fit fixed.fit
run levelfix-2blocks levelfix flat2-avg.fit frame2.fit fixed2.fit
run levelfix-stretch levelfix flat-avg.fit faint.fit faint-fixed.fit
run levelfix-odd-map levelfix odd.txt frame.fit odd-fixed.fit
run levelfix-in-place levelfix flat-avg.fit frame.fit frame.fit
run levelfix-8bit levelfix flat-avg.fit frame8.fit fixed8.fit
run levelfix-missing levelfix flat-avg.fit none.fit out.fit
run levelfix-usage levelfix flat-avg.fit
run levelmap-8bit levelmap frame8.fit
run bmp8-write lkconvert frame.fit bmp 8
run bmp24-write lkconvert frame.fit bmp 24
cp "$work/bmp8-write/linux/frame.bmp" "$work/in/frame8.bmp"
cp "$work/bmp24-write/linux/frame.bmp" "$work/in/frame24.bmp"
run bmp8-read lkconvert frame8.bmp fit 16
run bmp24-read lkconvert frame24.bmp fit 8
run archive ftaextract pack.fta out
run archive-climb ftaextract climb.fta out
run archive-device ftaextract device.fta out
run archive-drive ftaextract drive.fta out
run levelstats levelstats frame.fit frame
run levelmap-utf8-name levelmap "$(printf '\345\271\263\303\244.fit')"
run levelstack-median levelstack -j 2 -o master.fit flat.fit flat2.fit flat3.fit
run levelstack-sigma levelstack -m sigma -k 2 -b faint.fit -o master.fit flat.fit flat2.fit flat3.fit
run levelstack-mean levelstack --method mean --no-normalize -o master.fit flat.fit flat3.fit
run levelstack-refused levelstack -o flat.fit flat.fit flat3.fit
run levelview-map levelview flat-avg.fit map.bmp
run levelview-flat levelview --flat -w 20 flat.fit flat.bmp
mkdir -p "$work/in/out"
run levelbatch levelbatch -j 2 flat-avg.fit out frame.fit frame2.fit faint.fit frame8.fit none.fit
run levelbatch-flat levelbatch --flat -d faint.fit -s -cal flat.fit out frame.fit frame2.fit

# The demo as a whole, as the README shows it, with every program that has
# a Windows build; both in one folder, as the frames' cards name paths.
# demo_side SIDE: the demo with that system's programs.
demo_side() {
    run="$work/demo/run"
    rm -rf "$run" "$work/demo/$1"
    mkdir -p "$run/bin"
    for exe in "$wbin"/*.exe; do
        p=$(basename "$exe" .exe)
        [ -x "$lbin/$p" ] || continue
        if [ $1 = linux ]; then
            ln -s "$lbin/$p" "$run/bin/$p"
        else
            printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$here/wine-run" "$exe" >"$run/bin/$p"
            chmod +x "$run/bin/$p"
        fi
    done
    demo_ok=yes
    DEMO_PICTURE=bmp sh "$here/../../examples/demo.sh" "$run" >"$work/demo/$1.raw" 2>"$work/demo/$1.err" ||
        { demo_ok=no; echo "demo.sh failed on $1:"; tail -5 "$work/demo/$1.err"; }
    tr -d '\r' <"$work/demo/$1.raw" >"$work/demo/$1.out"
    rm -rf "$run/bin"
    mv "$run" "$work/demo/$1"
}

# demo_same: whether both demos ran and agree.
demo_same() {
    [ $linux_ok = yes ] && [ $demo_ok = yes ] && cmp -s "$work/demo/linux.out" "$work/demo/windows.out" &&
        diff -r "$work/demo/linux/demo" "$work/demo/windows/demo" >/dev/null
}

cases=$((cases + 1))
mkdir -p "$work/demo"
demo_side linux
linux_ok=$demo_ok
demo_side windows
# Made once more when it differs, as the cases above are.
demo_same || { echo "again demo"; demo_side windows; }
if demo_same; then
    echo "ok   demo (examples/demo.sh)"
else
    failed=$((failed + 1))
    echo "FAIL demo (examples/demo.sh)"
    diff "$work/demo/linux.out" "$work/demo/windows.out" | head -20
    diff -r "$work/demo/linux/demo" "$work/demo/windows/demo" | head -20
fi

# The Linux judges on the Windows programs' files.
cases=$((cases + 1))
judged=ok
for f in "$work"/levelfix-1block/windows/fixed.fit "$work"/levelfix-2blocks/windows/fixed2.fit \
    "$work"/bmp8-read/windows/frame8.fit "$work"/archive/windows/out/a.fit "$work"/demo/windows/demo/light-fixed.fit; do
    if command -v fitsverify >/dev/null; then
        fitsverify -q "$f" | grep -q 'verification OK' || { echo "fitsverify: $f"; judged=FAIL; }
    fi
    if python3 -c 'import astropy' 2>/dev/null; then
        python3 -c 'import sys; from astropy.io import fits; fits.open(sys.argv[1])[0].data.sum()' "$f" ||
            { echo "astropy: $f"; judged=FAIL; }
    fi
done
if python3 -c 'import PIL' 2>/dev/null; then
    for f in "$work"/bmp8-write/windows/frame.bmp "$work"/bmp24-write/windows/frame.bmp "$work"/archive/windows/out/b.bmp \
        "$work"/levelview-map/windows/map.bmp "$work"/demo/windows/demo/flat-avg.bmp; do
        python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).load()' "$f" ||
            { echo "Pillow: $f"; judged=FAIL; }
    done
fi
[ $judged = ok ] || failed=$((failed + 1))
echo "$judged  fitsverify, astropy and Pillow on the Windows files"

echo "crosscheck: $((cases - failed)) passed, $failed failed"
[ $failed = 0 ]
