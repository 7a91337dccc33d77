#!/bin/bash
# A night on a Slurm cluster: one job combines the flats into a master flat
# and makes its gain map, then an array job of TASKS tasks, which starts
# only when that job has succeeded, calibrates the frames, one shard of the
# list a task. Every task writes its own report; a task that is run again
# (scontrol requeue) keeps the frames already written.
#
#   slurm-night.sh [-n TASKS] [-c CPUS] [-b BIAS.fit] [-d DARK.fit] [-s SUFFIX]
#                  FLATS.list LIGHTS.list OUTDIR
#
# FLATS.list and LIGHTS.list hold one file name a line. OUTDIR gets
# masterflat.fit, masterflat-avg.fit (the gain map), calibrated/,
# report-I.jsonl for each task I, and logs/. The nodes must see OUTDIR,
# the lists and the frames at the same paths as this machine.
# Environment: LEVELKIT_BIN, the folder of the levelkit programs (default:
# found on PATH); SBATCH_EXTRA, more sbatch options for both jobs
# (--partition=..., --time=...). Prints the two job ids.
set -euo pipefail

usage() {
    { echo "Usage:"; sed -n '8,9p' "$0" | sed 's/^#//'; } >&2
    exit 1
}

# Run by sbatch: one step of the night. The first argument names it.
if [ "${1-}" = "--masters" ] || [ "${1-}" = "--shard" ]; then
    step=$1 bin=$2 flats=$3 lights=$4 outdir=$5 bias=$6 dark=$7 suffix=$8
    prog() { if [ -n "$bin" ]; then echo "$bin/$1"; else echo "$1"; fi; }
    if [ "$step" = "--masters" ]; then
        mapfile -t files < "$flats"
        "$(prog levelstack)" ${bias:+-b "$bias"} -o "$outdir/masterflat.fit" "${files[@]}"
        "$(prog levelmap)" "$outdir/masterflat.fit"
    else
        mapfile -t files < "$lights"
        # Array tasks are numbered 1 to TASKS: task I takes shard I.
        exec "$(prog levelbatch)" --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" --skip-existing \
            --report "$outdir/report-$SLURM_ARRAY_TASK_ID.jsonl" ${dark:+-d "$dark"} ${suffix:+-s "$suffix"} \
            "$outdir/masterflat-avg.fit" "$outdir/calibrated" "${files[@]}"
    fi
    exit 0
fi

tasks=4 cpus=2 bias='' dark='' suffix=''
while getopts n:c:b:d:s: opt; do
    case $opt in
    n) tasks=$OPTARG ;;
    c) cpus=$OPTARG ;;
    b) bias=$OPTARG ;;
    d) dark=$OPTARG ;;
    s) suffix=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 3 ] || usage
case $tasks$cpus in *[!0-9]* | '') usage ;; esac
if [ "$tasks" -lt 1 ] || [ "$cpus" -lt 1 ]; then usage; fi
flats=$(realpath "$1") lights=$(realpath "$2")
mkdir -p "$3/logs"
outdir=$(realpath "$3")
bin=${LEVELKIT_BIN:+$(realpath "$LEVELKIT_BIN")}
[ -z "$bias" ] || bias=$(realpath "$bias")
[ -z "$dark" ] || dark=$(realpath "$dark")
args=("$bin" "$flats" "$lights" "$outdir" "$bias" "$dark" "$suffix")
# SBATCH_EXTRA is split into words on purpose: several options.
# shellcheck disable=SC2086
masters=$(sbatch --parsable ${SBATCH_EXTRA-} --job-name=levelkit-masters --ntasks=1 --cpus-per-task="$cpus" \
    --output="$outdir/logs/masters-%j.out" "$0" --masters "${args[@]}")
masters=${masters%%;*}
# shellcheck disable=SC2086
night=$(sbatch --parsable ${SBATCH_EXTRA-} --job-name=levelkit-night --dependency=afterok:"$masters" \
    --kill-on-invalid-dep=yes --array=1-"$tasks" --ntasks=1 --cpus-per-task="$cpus" \
    --output="$outdir/logs/night-%A_%a.out" "$0" --shard "${args[@]}")
night=${night%%;*}
echo "$masters $night"
