#!/usr/bin/env python3
"""The schedule replay's predictions against the tool's own runs, interleaved.

REPS times, for each input: the replay (bench/schedule_replay, held to every
core the script was given) measures the input's parts and the pace of 1, 2,
4 and 8 cores and plays the conversion on 1 to 32 cores; then the tool
converts a fresh copy of the input under `taskset -c 0`, `0-1`, `0-3` and
`0-7`, the best of RUNS each (as the replay's checks are the best of its
repeats), beside runs of the tool on a file that does not exist under the
same CPUs (the process's own start and end, which the replay's
in-process play leaves out), so that the machine's drift touches model and
runs alike. The load average is read before and after each block.

The prediction of a run is the replay's paced play plus the pool's start
and stop on that many cores (which the replay times) plus the tool's start
and end. The table takes, per input and core count, the best run of the
reps beside the prediction of the same rep, and the replay's 16- and
32-core plays of that rep (plus the 8-core start and end: the tool counts
at most 16 cores, so its start on 16 or 32 is that of 16 threads, about
that of eight).

  bench/replay_check.py [--build DIR] [--data DIR] [--reps N] [--repeats R]
                        [--runs K] [INPUT...]   (names in DATA; default the atlas, the
                        texture and the photo)
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

CPUS = [("0", 1), ("0-1", 2), ("0-3", 4), ("0-7", 8)]


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def timed(cmd, env=None):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, env=env)
    return time.perf_counter() - t0, r.returncode


def replay(build, path, repeats, scratch):
    env = dict(os.environ, TMPDIR=scratch)
    out = subprocess.run(["taskset", "-c", "0-7", os.path.join(build, "bench", "schedule_replay"),
                          path, str(repeats)], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        sys.exit("replay_check: the replay failed on %s:\n%s%s" % (path, out.stdout, out.stderr))
    paced, pool, inproc = {}, {}, {}
    for line in out.stdout.splitlines():
        cols = line.split()
        if len(cols) == 8 and cols[0].isdigit():
            paced[int(cols[0])] = float(cols[6]) / 1e3
        m = re.match(r"measured on (\d+) core\(s\).*: ([\d.]+) ms wall.*start and stop ([\d.]+) ms",
                     line)
        if m:
            inproc[int(m.group(1))] = float(m.group(2)) / 1e3
            pool[int(m.group(1))] = float(m.group(3)) / 1e3
    if not paced or not pool:
        sys.exit("replay_check: no paced play in the replay's output:\n" + out.stdout)
    return paced, pool, inproc, out.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--data", default="bench/data")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--repeats", type=int, default=3, help="the replay's own repeats")
    ap.add_argument("--runs", type=int, default=3, help="the tool's runs per rep and core count")
    ap.add_argument("inputs", nargs="*", default=["atlas.png", "texture.png", "photo.jpg"])
    a = ap.parse_args()
    tool = os.path.join(a.build, "tarvel")
    scratch = tempfile.mkdtemp(prefix="tarvel-replay-check.")
    try:
        pristine = os.path.join(scratch, "inputs")
        work = os.path.join(scratch, "work")
        os.mkdir(pristine)
        os.mkdir(work)
        for name in a.inputs:
            shutil.copy(os.path.join(a.data, name), os.path.join(pristine, name))
        missing = os.path.join(scratch, "missing.png")
        runs = {}  # (input, cores) -> [(wall, start, rep)]
        plays = {}  # (input, rep) -> (paced, pool)
        for rep in range(a.reps):
            for name in a.inputs:
                print("== rep %d, %s (%s, load %s)" % (rep + 1, name, time.strftime("%H:%M:%S",
                      time.gmtime()), load_average()), flush=True)
                paced, pool, inproc, text = replay(a.build, os.path.join(pristine, name),
                                                   a.repeats, scratch)
                sys.stdout.write(text)
                plays[(name, rep)] = (paced, pool)
                for cpus, n in CPUS:
                    # The best of RUNS, as the replay's own checks take the
                    # best of its repeats.
                    wall = start = 1e9
                    for _ in range(a.runs):
                        start = min(start, timed(["taskset", "-c", cpus, tool, missing])[0])
                        target = os.path.join(work, name)
                        shutil.copy(os.path.join(pristine, name), target)
                        out = os.path.splitext(target)[0] + ".png"
                        if out != target and os.path.exists(out):
                            os.remove(out)
                        took, code = timed(["taskset", "-c", cpus, tool, target])
                        if code != 0:
                            sys.exit("replay_check: the tool failed on %s (status %d)" % (name, code))
                        wall = min(wall, took)
                    runs.setdefault((name, n), []).append((wall, start, rep))
                    print("run %s on %d core(s) (taskset -c %s): %.1f ms; the tool's start and end "
                          "%.1f ms" % (name, n, cpus, wall * 1e3, start * 1e3), flush=True)
                print("== load after: %s" % load_average(), flush=True)
        print()
        print("| input | cores | measured (best of %d) | predicted | error |" % (a.reps * a.runs))
        print("|---|---:|---:|---:|---:|")
        for name in a.inputs:
            best_rep = 0
            for _, n in CPUS:
                wall, start, rep = min(runs[(name, n)])
                paced, pool = plays[(name, rep)]
                predicted = paced[n] + pool.get(n, 0) + start
                print("| %s | %d | %.1f ms | %.1f ms | %+.1f%% |" % (name, n, wall * 1e3,
                      predicted * 1e3, (predicted / wall - 1) * 100))
                if n == 8:
                    best_rep, start8 = rep, start
            paced, pool = plays[(name, best_rep)]
            for n in (16, 32):
                print("| %s | %d | | %.1f ms | |" % (name, n,
                      (paced[n] + pool.get(8, 0) + start8) * 1e3))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
