#!/usr/bin/env bash
# The manual pages: every program has one, mandoc finds nothing to say about
# any page, a program's options as its --help lists them are the ones its
# page describes under OPTIONS (and SYNOPSIS names no others), and the
# SYNOPSIS of a program without options is its usage line.
#   man_check.sh MAN_DIR BIN_DIR PROGRAM...
set -euo pipefail
man=$1 bin=$2
shift 2

fail() { echo "FAIL: $*" >&2; status=1; }
status=0

if ! command -v mandoc >/dev/null; then
    echo "SKIP: mandoc is not installed (Debian: mandoc)"
    exit 77
fi

# -W style: warnings and the style hints below them. The pages refer to each
# other: a manual path of just these pages resolves those references (and
# shows a misspelt one) whatever the machine has installed.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/man1"
cp "$man"/*.1 "$tmp/man1/"
makewhatis "$tmp" > /dev/null 2>&1 || true
if ! out=$(MANPATH=$tmp mandoc -T lint -W style "$man"/*.1 2>&1) || [ -n "$out" ]; then
    printf '%s\n' "$out"
    fail "mandoc -T lint"
fi

# The options a text names: -x and --long-name, each once, sorted.
options() { grep -oE -- '(^|[^[:alnum:]-])--?[[:alpha:]][[:alnum:]-]*' | sed 's/^[^-]*//' | sort -u; }
# One section of a rendered page, its heading left out.
section() { awk -v s="$1" '/^[A-Z][A-Z ]*$/ { on = ($0 == s); next } on'; }

for prog in "$@"; do
    page=$man/$prog.1
    if [ ! -f "$page" ]; then
        fail "$prog has no manual page $page"
        continue
    fi
    rendered=$(MANWIDTH=200 mandoc -T ascii -O width=200 "$page" | sed "s/.\x08//g")
    grep -q "^NAME$" <<< "$rendered" || fail "$page has no NAME section"
    if [ ! -x "$bin/$prog" ]; then
        echo "note: $bin/$prog is not a program here; its command line is not compared"
        continue
    fi
    # The first three programs have fixed command lines besides --help and
    # --version: the first line of the page's SYNOPSIS is their usage line.
    # Every program answers --help with its usage and status 0.
    case $prog in levelmap | levelfix | ftaextract)
        usage=$("$bin/$prog" 2>&1 | sed -n 's/^Usage: //p') || true
        synopsis=$(section SYNOPSIS <<< "$rendered" | sed -n '/[^ ]/{s/^ *//; s/ *$//; s/  */ /g; p; q}')
        [ "$usage" = "$synopsis" ] || fail "$prog: usage '$usage', the page's SYNOPSIS '$synopsis'"
        ;;
    esac
    if ! help=$("$bin/$prog" --help 2>&1); then
        fail "$prog --help exits with a status other than 0"
        continue
    fi
    in_help=$(options <<< "$help")
    in_synopsis=$(section SYNOPSIS <<< "$rendered" | options)
    in_options=$(section OPTIONS <<< "$rendered" | options)
    extra=$(comm -13 <(echo "$in_help") <(echo "$in_synopsis"))
    [ -z "$extra" ] || fail "$prog: the page's SYNOPSIS has $(echo $extra), --help does not"
    [ "$in_help" = "$in_options" ] ||
        fail "$prog: --help lists [$(echo $in_help)], the page's OPTIONS [$(echo $in_options)]"
done
[ $status = 0 ] && echo "OK: the manual pages of $* pass mandoc's lint and match --help"
exit $status
