#!/usr/bin/python3
"""A night on a Dask cluster: one task combines the flats into a master flat
and makes its gain map, then TASKS tasks, which wait for it, calibrate the
frames, one shard of the list a task (levelbatch --shard I/TASKS).

    dask_night.py [--scheduler ADDRESS | --workers N] [--tasks TASKS]
                  [-b BIAS.fit] [-d DARK.fit] [-s SUFFIX] [--bin DIR]
                  FLATS.list LIGHTS.list OUTDIR

Without --scheduler, a local cluster of N worker processes (default 3) is
started for the run and stopped after it. With one, its workers must see
OUTDIR, the lists, the frames and the programs at the same paths as this
machine. OUTDIR gets masterflat.fit, masterflat-avg.fit (the gain map),
calibrated/ and report-I.jsonl for each task I. The exit status is 0 when
every frame was calibrated (or was already, with --skip-existing).
"""
import argparse
import os
import subprocess
import sys

from distributed import Client, LocalCluster


class StepFailed(Exception):
    pass


def program(bin_dir, name):
    return os.path.join(bin_dir, name) if bin_dir else name


def run(argv):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace")
    return done.returncode, done.stdout, done.stderr


def make_masters(bin_dir, flats, bias, outdir):
    """The master flat and its gain map; the map's name, or StepFailed."""
    master = os.path.join(outdir, "masterflat.fit")
    steps = [[program(bin_dir, "levelstack")] + (["-b", bias] if bias else []) + ["-o", master] + flats,
             [program(bin_dir, "levelmap"), master]]
    for argv in steps:
        code, out, err = run(argv)
        if code != 0:
            raise StepFailed("%s failed (%d):\n%s%s" % (os.path.basename(argv[0]), code, out, err))
    return os.path.join(outdir, "masterflat-avg.fit")


def calibrate_shard(gain_map, bin_dir, index, count, lights, outdir, dark, suffix):
    """levelbatch on shard index/count; its status and output."""
    argv = [program(bin_dir, "levelbatch"), "--shard", "%d/%d" % (index, count), "--skip-existing",
            "--report", os.path.join(outdir, "report-%d.jsonl" % index)]
    argv += (["-d", dark] if dark else []) + (["-s", suffix] if suffix else [])
    argv += [gain_map, os.path.join(outdir, "calibrated")] + lights
    return (index,) + run(argv)


def read_list(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def main():
    parser = argparse.ArgumentParser(description="A night's calibration as Dask tasks, one shard a task.")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=3, help="workers of the local cluster (default 3)")
    parser.add_argument("--tasks", type=int, help="shards of the frame list (default: the workers)")
    parser.add_argument("-b", "--bias", help="a bias or dark flat subtracted from every flat")
    parser.add_argument("-d", "--dark", help="a master dark subtracted from every frame")
    parser.add_argument("-s", "--suffix", help="inserted before each output name's extension")
    parser.add_argument("--bin", default="", help="folder of the levelkit programs (default: PATH)")
    parser.add_argument("flats", help="a file of flat frames, one name a line")
    parser.add_argument("lights", help="a file of frames to calibrate, one name a line")
    parser.add_argument("outdir")
    args = parser.parse_args()
    tasks = args.tasks or args.workers
    if args.workers < 1 or tasks < 1:
        parser.error("--workers and --tasks must be at least 1")

    # Absolute names: the workers need not share this process's folder.
    absolute = lambda p: os.path.abspath(p) if p else p
    outdir, bin_dir = absolute(args.outdir), absolute(args.bin)
    bias, dark = absolute(args.bias), absolute(args.dark)
    flats = [absolute(p) for p in read_list(args.flats)]
    lights = [absolute(p) for p in read_list(args.lights)]
    os.makedirs(outdir, exist_ok=True)

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        # One thread a worker: levelbatch runs its own threads.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        gain_map = client.submit(make_masters, bin_dir, flats, bias, outdir, pure=False)
        # The map's future as an argument: every shard waits for the masters.
        shards = [client.submit(calibrate_shard, gain_map, bin_dir, i, tasks, lights, outdir, dark,
                                args.suffix, pure=False) for i in range(1, tasks + 1)]
        try:
            results = client.gather(shards)
        except StepFailed as e:
            print("dask_night: the masters: %s" % e, file=sys.stderr)
            return 1
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    failed = 0
    for index, code, out, err in results:
        summary = out.strip().splitlines()[-1] if out.strip() else "(no output)"
        print("shard %d/%d: %s" % (index, tasks, summary))
        if code != 0:
            failed += 1
            sys.stderr.write(err)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
