#!/bin/bash
# The cluster recipes run for real: a single-node Slurm of its own (munged,
# slurmctld and slurmd on this machine, their configuration and state in a
# temporary folder, all stopped at the end) runs examples/cluster/
# slurm-night.sh, then a local Dask cluster of 3 workers runs
# examples/cluster/dask_night.py. Each night's outputs must be byte for
# byte those of one levelbatch run over the same frames. One line per
# engine; fails when either cannot run.
#   run.sh BUILD_DIR
set -uo pipefail
build=$(realpath "${1:-build}")
bin=$build/bin
here=$(cd "$(dirname "$0")/../.." && pwd)
python=/usr/bin/python3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/levelkit-cluster.XXXXXX")
chmod 700 "$tmp"
status=0

slurm_up=
cleanup() {
    if [ -n "$slurm_up" ]; then
        SLURM_CONF=$tmp/slurm/slurm.conf scontrol shutdown > /dev/null 2>&1
        # The daemons are ours by their pid files; wait for them to go.
        for pidfile in "$tmp"/slurm/slurmctld.pid "$tmp"/slurm/slurmd.pid; do
            pid=$(cat "$pidfile" 2> /dev/null) || continue
            for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
            kill "$pid" 2> /dev/null
        done
    fi
    [ -S "$tmp/slurm/munge.socket" ] && munged -s --socket="$tmp/slurm/munge.socket" > /dev/null 2>&1
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "$1: FAIL: $2" >&2; status=1; }

# The night: 16 flats, and 11 different frames to calibrate.
night=$tmp/night
mkdir -p "$night/lights"
"$bin/make_sample" "$night" > /dev/null || { echo "cannot make the sample frames" >&2; exit 1; }
ls "$night"/flat_??.fit > "$night/flats.list"
cp "$night/light.fit" "$night/lights/light_00.fit"
for i in 01 02 03 04 05 06 07 08 09 10; do cp "$night/flat_$i.fit" "$night/lights/light_$i.fit"; done
ls "$night"/lights/*.fit > "$night/lights.list"
frames=$(wc -l < "$night/lights.list")
mapfile -t lights < "$night/lights.list"

# Outputs of a recipe's OUTDIR against one levelbatch run with its map.
same_as_one_run() {
    local engine=$1 out=$2 ref=$tmp/$1-one
    "$bin/levelbatch" "$out/masterflat-avg.fit" "$ref" "${lights[@]}" > /dev/null || {
        fail "$engine" "levelbatch over the whole list failed"
        return 1
    }
    if ! diff <(cd "$ref" && ls -A) <(cd "$out/calibrated" && ls -A) > /dev/null; then
        fail "$engine" "other files than one run's in $out/calibrated: $(cd "$out/calibrated" && ls -A | tr '\n' ' ')"
        return 1
    fi
    for f in "$ref"/*; do
        cmp -s "$f" "$out/calibrated/${f##*/}" || { fail "$engine" "${f##*/} differs from one run's"; return 1; }
    done
    # Each frame once over the shards' reports.
    local rows
    rows=$(cat "$out"/report-*.jsonl | grep -c '"status": "ok"')
    [ "$rows" = "$frames" ] || { fail "$engine" "$rows frames reported ok, not $frames"; return 1; }
    return 0
}

# ---- Slurm
slurm() {
    local s=$tmp/slurm host
    for p in munged mungekey slurmctld slurmd sbatch scontrol sinfo; do
        command -v "$p" > /dev/null || { fail slurm "$p is not installed (Debian: slurm-wlm, munge)"; return; }
    done
    mkdir -p "$s/state" "$s/spool"
    if ! mungekey --create --keyfile="$s/munge.key" > /dev/null 2>&1 || ! chmod 600 "$s/munge.key"; then
        fail slurm "cannot make a munge key"
        return
    fi
    munged --force --socket="$s/munge.socket" --key-file="$s/munge.key" --pid-file="$s/munged.pid" \
        --log-file="$s/munged.log" --seed-file="$s/munged.seed" || { fail slurm "munged does not start"; return; }
    # Ports of our own, free now: another Slurm on this machine is left alone.
    read -r ctld_port slurmd_port < <("$python" -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
    host=$(hostname -s)
    local user
    user=$(id -un)
    cat > "$s/slurm.conf" <<CONF
ClusterName=levelkit-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=$user
SlurmdUser=$user
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$s/munge.socket
StateSaveLocation=$s/state
SlurmdSpoolDir=$s/spool
SlurmctldPidFile=$s/slurmctld.pid
SlurmdPidFile=$s/slurmd.pid
SlurmctldLogFile=$s/slurmctld.log
SlurmdLogFile=$s/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
ReturnToService=2
MinJobAge=600
NodeName=$host NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=night Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
    export SLURM_CONF=$s/slurm.conf
    slurm_up=1
    slurmctld -i || { fail slurm "slurmctld does not start: $(tail -n 3 "$s/slurmctld.log" 2> /dev/null)"; return; }
    slurmd || { fail slurm "slurmd does not start: $(tail -n 3 "$s/slurmd.log" 2> /dev/null)"; return; }
    local state=
    for _ in $(seq 100); do
        state=$(sinfo -h -o %T 2> /dev/null)
        [ "$state" = idle ] && break
        sleep 0.2
    done
    [ "$state" = idle ] || { fail slurm "the node is not idle but '$state': $(tail -n 3 "$s/slurmd.log")"; return; }

    local out=$tmp/slurm-night ids masters array
    ids=$(cd "$tmp" && LEVELKIT_BIN=$bin "$here/examples/cluster/slurm-night.sh" -n 3 -c 1 \
        "$night/flats.list" "$night/lights.list" "$out") || { fail slurm "slurm-night.sh: $ids"; return; }
    read -r masters array <<< "$ids"
    # Until neither job is known as pending or running.
    local left=1
    for _ in $(seq 600); do
        left=$(squeue -h -j "$masters,$array" 2> /dev/null | wc -l)
        [ "$left" = 0 ] && break
        sleep 0.2
    done
    [ "$left" = 0 ] || { fail slurm "the jobs did not end within 2 minutes"; return; }
    local states
    states=$(scontrol -o show job "$masters" "$array" 2> /dev/null | grep -o 'JobState=[A-Z_]*' | sort | uniq -c |
        tr -s ' \n' '  ')
    if [ "$(scontrol -o show job "$array" | grep -c 'JobState=COMPLETED')" != 3 ] ||
        ! scontrol -o show job "$masters" | grep -q 'JobState=COMPLETED'; then
        fail slurm "the jobs ended: $states; $(cat "$out"/logs/*.out 2> /dev/null | tail -n 5)"
        return
    fi
    # The array started only after the masters job ended.
    local masters_end first_start
    masters_end=$(scontrol -o show job "$masters" | grep -o 'EndTime=[^ ]*')
    first_start=$(scontrol -o show job "$array" | grep -o 'StartTime=[^ ]*' | sort | head -n 1)
    [[ "${first_start#StartTime=}" < "${masters_end#EndTime=}" ]] &&
        { fail slurm "an array task started ($first_start) before the masters ended ($masters_end)"; return; }
    same_as_one_run slurm "$out" || return
    echo "slurm: OK: a masters job, then an array of 3 tasks after it (--dependency=afterok): $frames frames, byte for byte those of one levelbatch run"
}

# ---- Dask
dask() {
    "$python" -c 'import distributed' 2> /dev/null || {
        fail dask "$python cannot import distributed (Debian: python3-distributed)"
        return
    }
    local out=$tmp/dask-night log=$tmp/dask.log
    if ! (cd "$tmp" && "$python" "$here/examples/cluster/dask_night.py" --workers 3 --bin "$bin" \
        "$night/flats.list" "$night/lights.list" "$out") > "$log" 2>&1; then
        fail dask "dask_night.py failed: $(tail -n 5 "$log")"
        return
    fi
    [ "$(grep -c '^shard [123]/3: frames corrected: [0-9]*, failed: 0, skipped: 0$' "$log")" = 3 ] ||
        { fail dask "not three whole shards: $(cat "$log")"; return; }
    same_as_one_run dask "$out" || return
    echo "dask: OK: a local cluster of 3 workers, the masters task then 3 shard tasks: $frames frames, byte for byte those of one levelbatch run"
}

start=$EPOCHREALTIME
slurm
t1=$EPOCHREALTIME
dask
t2=$EPOCHREALTIME
awk -v a="$start" -v b="$t1" -v c="$t2" 'BEGIN { printf "times: slurm %.1f s, dask %.1f s\n", b - a, c - b }'
exit $status
