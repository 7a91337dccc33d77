#!/bin/sh
# The tests of a ctest run that were skipped, each with the reason it gave:
# gtest's message after "Skipped", or a script's "SKIP: " line. Reads the
# run's JUnit report (ctest --output-junit); prints nothing when none was
# skipped or there is no report.
#   skipped_tests.sh REPORT.xml
[ -f "$1" ] || exit 0
awk '
function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
    gsub(/&apos;/, "\047", s); gsub(/&#10;/, " ", s); gsub(/&amp;/, "\\&", s)
    return s
}
/<testcase / {
    name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
    skipped = /status="notrun"/; reason = ""; after = 0
    next
}
{ sub(/^[ \t]*<system-out>/, "") }
skipped && after { if ($0 !~ /^\[  SKIPPED \]/) reason = $0; after = 0 }
skipped && /: Skipped$/ { after = 1 }
skipped && /^SKIP: / && reason == "" { reason = substr($0, 7) }
/<\/testcase>/ {
    if (skipped) {
        n++
        line[n] = unescape(name) ": " (reason == "" ? "no reason given" : unescape(reason))
    }
    skipped = 0
}
END {
    if (n) {
        print ""
        print n " test" (n == 1 ? "" : "s") " skipped, and why:"
        for (i = 1; i <= n; i++) print "  " line[i]
    }
}
' "$1"
