#!/bin/sh
# The demo: make a flat and a star field, build the gain map from the flat,
# apply it to the star field, and show what the calibration evened out.
set -e
build=${1:-build}
bin=$build/bin
out=$build/demo
rm -rf "$out"
mkdir -p "$out"

"$bin/make_sample" "$out"
echo
echo "\$ levelmap $out/flat.fit"
"$bin/levelmap" "$out/flat.fit"
echo
echo "\$ levelfix $out/flat-avg.fit $out/light.fit $out/light-fixed.fit"
"$bin/levelfix" "$out/flat-avg.fit" "$out/light.fit" "$out/light-fixed.fit"
echo
echo "Gain map: $(head -n 1 "$out/flat-avg.fit") pixels, $(wc -l < "$out/flat-avg.fit") lines; lines 2 to 6:"
sed -n 2,6p "$out/flat-avg.fit"
echo
echo "Sky background of the star field, before and after:"
"$bin/levelstats" "$out/light.fit" before
"$bin/levelstats" "$out/light-fixed.fit" after
echo
echo "A night's frames in one run, the gains taken from the flat itself:"
echo "\$ levelbatch --flat -s _cal $out/flat.fit $out/night $out/light.fit"
"$bin/levelbatch" --flat -s _cal "$out/flat.fit" "$out/night" "$out/light.fit"
"$bin/levelstats" "$out/night/light_cal.fit" after
echo
echo "The star field as the camera gave it, with its bias and dark current: a master bias and a"
echo "master dark of ten times the exposure, the dark's factor found for the frame, hot pixels replaced:"
echo "\$ levelbatch --flat -b $out/bias.fit -d $out/dark.fit --dark-optimize --cosmetic -s _cal $out/flat.fit $out/night $out/raw.fit"
"$bin/levelbatch" --flat -b "$out/bias.fit" -d "$out/dark.fit" --dark-optimize --cosmetic -s _cal "$out/flat.fit" "$out/night" "$out/raw.fit"
"$bin/levelstats" "$out/night/raw_cal.fit" after
echo
echo "A master flat of 16 flats, each as noisy as flat.fit, and its gain map:"
echo "\$ levelstack -m sigma -o $out/master.fit $out/flat_01.fit ... $out/flat_16.fit"
"$bin/levelstack" -m sigma -o "$out/master.fit" "$out"/flat_??.fit
echo
echo "\$ levelmap $out/master.fit"
"$bin/levelmap" "$out/master.fit"
echo
echo "The flat's noise in the gain map, from one flat and from the master (16 flats: about 4 x less):"
"$bin/mapscatter" "$out/flat-avg.fit" "one flat"
"$bin/mapscatter" "$out/master-avg.fit" "master of 16 flats"
echo
# DEMO_PICTURE=bmp: for a build without libpng (Windows).
pic=${DEMO_PICTURE:-png}
echo "\$ levelview $out/flat-avg.fit $out/flat-avg.$pic"
"$bin/levelview" "$out/flat-avg.fit" "$out/flat-avg.$pic"
