#!/usr/bin/python3
"""Times every program on every benchmark input, checks their outputs, and
prints the table. bench/run.sh builds the programs and calls this.

Each run works on fresh copies of the inputs in its own scratch folder (PNG
inputs are replaced by their output). A run's time is the wall time of all its
processes, its peak RSS the largest of them (from /usr/bin/time), its output bytes the
size of all PNG files it wrote. For each input every program first makes one
untimed warm-up run, then the programs take turns, one timed run of each in
round after round until each has its --reps (the per-file peers fewer on a
folder): a machine whose speed drifts over minutes then slows every program
alike instead of the one whose runs fell in the slow minutes. The table shows
the median wall time and the median CPU time (user and system, which a shared
machine disturbs less), each also as a ratio to the limit's. "tarvel" runs on
every CPU the harness may use, "tarvel 1 core" on the first of them, so that
`taskset -c 2,3 bench/run.sh` compares CPUs 2 and 3 against CPU 2.

Checks, on the outputs of the last run: every output is 8-bit RGBA whose alpha
is exactly max(R, G, B) of its own colours; the colours equal the limit's
exactly for PNG and bitmap inputs, and for JPEG inputs within --tolerance
levels or, where the chroma is subsampled and the decoders' interpolations
differ by design, at a PSNR of at least --min-psnr dB (the unit tests' bound
against the same reference); the streaming limit writes the same bytes as
the plain one. A failed check of the limit or of tarvel makes the exit status
1; a peer's failure (a refusal under its own resource policy, say) is shown
but is not ours to fail on.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np
from PIL import Image

INPUTS = ["photo.jpg", "glow444.jpg", "glow.png", "texture.png", "glow.bmp", "sprites", "atlas.png"]


def input_files(data, name):
    path = os.path.join(data, name)
    if os.path.isdir(path):
        return sorted(os.path.join(name, f) for f in os.listdir(path))
    return [name]


def out_name(rel):
    return os.path.splitext(rel)[0] + ".png"


def timed(argv, env, scratch):
    """Runs one process; (wall seconds, cpu seconds, peak RSS KiB, exit status).

    The peak RSS comes from /usr/bin/time: a child forked from this (large)
    Python process would carry its high-water mark across exec.
    """
    report = scratch + ".time"
    t0 = time.perf_counter()
    rc = subprocess.call(["/usr/bin/time", "-f", "%M %U %S", "-o", report] + argv,
                         env=env, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    with open(report) as f:
        last = f.read().strip().splitlines()[-1].split()
    os.remove(report)
    return wall, float(last[1]) + float(last[2]), int(last[0]), rc


def one_run(prog, data, scratch, files, env):
    """Copies the inputs to a fresh folder and runs the program over them."""
    if os.path.exists(scratch):
        shutil.rmtree(scratch)
    for rel in files:
        os.makedirs(os.path.dirname(os.path.join(scratch, rel)), exist_ok=True)
        shutil.copyfile(os.path.join(data, rel), os.path.join(scratch, rel))
    paths = [os.path.join(scratch, rel) for rel in files]
    wall = cpu = 0.0
    rss = 0
    failed = 0
    for argv in prog["commands"](paths):
        w, c, r, rc = timed(argv, env, scratch)
        wall += w
        cpu += c
        rss = max(rss, r)
        failed += rc != 0
    out_bytes = 0
    for rel in files:
        out = os.path.join(scratch, out_name(rel))
        if os.path.exists(out):
            out_bytes += os.path.getsize(out)
    return wall, cpu, rss, out_bytes, failed


def rgba_of(path):
    with Image.open(path) as im:
        if im.mode != "RGBA":
            return None, "mode %s" % im.mode
        return np.asarray(im), None


def check(prog_dir, limit_dir, files, jpeg, tolerance, min_psnr):
    """Compares a program's outputs with the limit's; a short verdict."""
    worst = 0
    squares = 0.0
    samples = 0
    for rel in files:
        mine = os.path.join(prog_dir, out_name(rel))
        if not os.path.exists(mine):
            return "FAIL: no %s" % out_name(rel)
        got, err = rgba_of(mine)
        if err:
            return "FAIL: %s %s" % (out_name(rel), err)
        want, _ = rgba_of(os.path.join(limit_dir, out_name(rel)))
        if got.shape != want.shape:
            return "FAIL: %s size %s" % (out_name(rel), got.shape[1::-1])
        if not np.array_equal(got[:, :, 3], got[:, :, :3].max(axis=2)):
            return "FAIL: %s alpha is not max(R,G,B)" % out_name(rel)
        delta = got[:, :, :3].astype(np.int32) - want[:, :, :3]
        worst = max(worst, int(np.abs(delta).max()))
        squares += float(np.square(delta, dtype=np.float64).sum())
        samples += delta.size
    if worst == 0:
        return "same RGBA"
    if jpeg and worst <= tolerance:
        return "RGB within %d" % worst
    psnr = 10 * np.log10(255.0 ** 2 * samples / squares)
    if jpeg and psnr >= min_psnr:
        return "RGB PSNR %.1f dB (largest difference %d)" % (psnr, worst)
    return "FAIL: RGB off by %d (PSNR %.1f dB)" % (worst, psnr)


def programs(args):
    here = os.path.dirname(os.path.abspath(__file__))
    peers = os.path.join(here, "peers")
    progs = [
        {"name": "limit", "commands": lambda p: [[args.limit] + p]},
        {"name": "limit --stream", "commands": lambda p: [[args.limit, "--stream"] + p]},
    ]
    if args.tarvel:
        # Every core the harness may use (the writer's deflate workers), then
        # held to the first of them, where it gets one worker.
        first = str(min(os.sched_getaffinity(0)))
        progs.append({"name": "tarvel", "commands": lambda p: [[args.tarvel] + p]})
        progs.append({"name": "tarvel 1 core", "commands": lambda p: [["taskset", "-c", first, args.tarvel] + p]})
    progs += [
        {"name": "imagemagick", "per_file": True,
         "commands": lambda p: [[os.path.join(peers, "magick.sh")] + p]},
        {"name": "vips", "per_file": True, "slow_start": True,
         "commands": lambda p: [[os.path.join(peers, "vips.sh")] + p]},
        {"name": "pillow", "commands": lambda p: [[sys.executable, os.path.join(peers, "pillow_alpha.py")] + p]},
    ]
    return progs


def profile(args, data, scratch):
    """The limit's own account of where its time goes, plain and streaming."""
    print("\nWhere the limit's time goes (limit --profile, one run each):")
    for name in args.inputs:
        files = input_files(data, name)
        for mode in ([], ["--stream"]):
            d = os.path.join(scratch, "profile")
            if os.path.exists(d):
                shutil.rmtree(d)
            for rel in files:
                os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
                shutil.copyfile(os.path.join(data, rel), os.path.join(d, rel))
            res = subprocess.run([args.limit, "--profile"] + mode + [os.path.join(d, r) for r in files],
                                 capture_output=True, text=True)
            line = res.stderr.strip().splitlines()[-1] if res.stderr.strip() else "(nothing)"
            print("  %-12s %-9s %s" % (name, mode[0] if mode else "plain", line.split(": ", 1)[-1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--limit", required=True)
    ap.add_argument("--tarvel", default="")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--per-file-reps", type=int, default=3,
                    help="repetitions for one-process-per-file peers on the sprite folder")
    ap.add_argument("--vips-folder", action="store_true",
                    help="also run vips on the sprite folder (six processes a file: minutes)")
    ap.add_argument("--tolerance", type=int, default=3)
    ap.add_argument("--min-psnr", type=float, default=30.0,
                    help="the PSNR a JPEG output must reach when its levels differ by more")
    ap.add_argument("--only", default="", help="comma-separated program names")
    ap.add_argument("inputs", nargs="*", default=INPUTS)
    args = ap.parse_args()

    env = dict(os.environ)
    # One core: the peers' own thread pools are held to one thread.
    env.update(VIPS_CONCURRENCY="1", MAGICK_THREAD_LIMIT="1", OMP_NUM_THREADS="1")
    progs = programs(args)
    if args.only:
        keep = set(args.only.split(","))
        progs = [p for p in progs if p["name"] in keep or p["name"] == "limit"]

    rows = []
    bad = 0
    for name in args.inputs:
        files = input_files(args.data, name)
        jpeg = name.endswith(".jpg")
        results = {}
        ran = [p for p in progs
               if not (p.get("slow_start") and len(files) > 1 and not args.vips_folder)]
        plan = []
        for prog in ran:
            d = os.path.join(args.scratch, prog["name"].replace(" ", ""))
            reps = args.reps
            if prog.get("per_file") and len(files) > 1:
                reps = args.per_file_reps
            plan.append((prog, d, reps))
        for prog, d, reps in plan:
            if reps > 1 or len(files) == 1:
                one_run(prog, args.data, d, files, env)  # warm-up
        # Round-robin: one run of each program in turn.
        timed_runs = {prog["name"]: [] for prog, _, _ in plan}
        for rep in range(max((reps for _, _, reps in plan), default=0)):
            for prog, d, reps in plan:
                if rep < reps:
                    timed_runs[prog["name"]].append(one_run(prog, args.data, d, files, env))
        for prog, d, reps in plan:
            runs = timed_runs[prog["name"]]
            wall = statistics.median(r[0] for r in runs)
            cpu = statistics.median(r[1] for r in runs)
            rss = max(r[2] for r in runs)
            out_bytes = runs[-1][3]
            failed = runs[-1][4]
            results[prog["name"]] = (wall, cpu, rss, out_bytes, failed, d, reps)
            print("  %-12s %-15s %8.3f s" % (name, prog["name"], wall), file=sys.stderr, flush=True)
        limit_dir = results["limit"][5]
        for prog in progs:
            if prog not in ran:
                rows.append((name, prog["name"], "skipped: each file costs several process starts; "
                             "--vips-folder runs it"))
                continue
            wall, cpu, rss, out_bytes, failed, d, reps = results[prog["name"]]
            if prog["name"] == "limit":
                verdict = check(d, d, files, jpeg, 0, float("inf"))
                verdict = "reference" if verdict == "same RGBA" else verdict
            elif prog["name"] == "limit --stream":
                same = all(
                    open(os.path.join(d, out_name(r)), "rb").read()
                    == open(os.path.join(limit_dir, out_name(r)), "rb").read()
                    for r in files)
                verdict = "same bytes" if same else "FAIL: bytes differ"
            else:
                verdict = check(d, limit_dir, files, jpeg, args.tolerance, args.min_psnr)
                if prog["name"] == "tarvel 1 core" and "tarvel" in results:
                    other = results["tarvel"][5]
                    same = all(
                        open(os.path.join(d, out_name(r)), "rb").read()
                        == open(os.path.join(other, out_name(r)), "rb").read()
                        for r in files)
                    verdict += "; same bytes as all cores" if same else "; FAIL: bytes differ from all cores"
            if failed:
                verdict = "FAIL: exit status; " + verdict
            ours = prog["name"].startswith("tarvel") or prog["name"].startswith("limit")
            if verdict.startswith("FAIL") and ours:
                bad += 1
            ratio = wall / results["limit"][0]
            cpu_ratio = cpu / results["limit"][1] if results["limit"][1] > 0 else float("nan")
            rows.append((name, prog["name"], wall, ratio, cpu, cpu_ratio, rss / 1024.0, out_bytes, reps,
                         verdict))

    print()
    print("%-12s %-15s %9s %7s %7s %7s %8s %11s %4s  %s" %
          ("input", "program", "median s", "x limit", "cpu s", "x limit", "RSS MiB", "out bytes", "reps",
           "check"))
    last = None
    for r in rows:
        if last and r[0] != last:
            print()
        last = r[0]
        if len(r) == 3:
            print("%-12s %-15s %s" % r)
        else:
            print("%-12s %-15s %9.3f %7.2f %7.2f %7.2f %8.1f %11d %4d  %s" % r)
    profile(args, args.data, args.scratch)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
