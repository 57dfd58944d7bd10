#!/usr/bin/python3
"""The worker pool before and after a change, measured in one run: the
processor time of an idle session over one second (hnq_pool_bench, power
modes 0 and 1) and the float convolutions' thread scaling at 1, 2 and 4
threads on the default eight-thread pool (hnq_conv_bench BM_Engine: shape 7,
a 1x1 convolution 64 -> 64, and shape 0, a 3x3 convolution 32 -> 32, both on
540x960). Every binary runs pinned to the same cores; the two builds
alternate within each round (the base first in odd rounds, the change first
in even ones), with the machine's load before and after. Every convolution
case runs in a process of its own, so that the process's processor time
(user + system, from the kernel's accounting of the finished child) per run
can be reported beside the wall time: other processes on the cores lengthen
the wall time but not that figure, which shows what waiting workers cost.
It includes the case's set-up (weights, input), the same for both builds.
Reported: the idle figures' median, the best wall time of the rounds (other
load only adds to it) and the median processor time per run.

  pool_figures.py BASE_BUILD_DIR NEW_BUILD_DIR [CORES] [ROUNDS]

CORES defaults to 0-3, ROUNDS to 3. Both builds need the targets
hnq_pool_bench and hnq_conv_bench.
"""
import json
import os
import resource
import statistics
import subprocess
import sys

def run(binary, cores, pattern=None):
    cmd = ["taskset", "-c", cores, binary, "--benchmark_format=json"]
    if pattern:
        cmd.append("--benchmark_filter=" + pattern)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        if "idle_core_percent" in b:
            figures[b["name"]] = b["idle_core_percent"]
        else:
            # Without the run options the name reads BM_Engine/shape:S/threads:T/mode:0.
            name = "/".join(b["name"].split("/")[:4])
            figures[name] = b["real_time"]
            # One untimed run precedes the timed ones.
            figures[name + "/cpu"] = cpu * 1e3 / (b["iterations"] + 1)
    return figures


def measure(build, cores):
    bench = os.path.join(build, "bin")
    figures = run(os.path.join(bench, "hnq_pool_bench"), cores)
    for shape in (7, 0):
        for threads in (1, 2, 4):
            figures.update(run(os.path.join(bench, "hnq_conv_bench"), cores,
                               f"^BM_Engine/shape:{shape}/threads:{threads}/mode:0/"))
    return figures


def main(argv):
    base, new = argv[0], argv[1]
    cores = argv[2] if len(argv) > 2 else "0-3"
    rounds = int(argv[3]) if len(argv) > 3 else 3
    print(f"load before: {' '.join('%.1f' % v for v in os.getloadavg())}", flush=True)
    samples = {"base": {}, "new": {}}
    for r in range(rounds):
        order = [("base", base), ("new", new)] if r % 2 == 0 else [("new", new), ("base", base)]
        for tag, build in order:
            for name, value in measure(build, cores).items():
                samples[tag].setdefault(name, []).append(value)
    print(f"load after: {' '.join('%.1f' % v for v in os.getloadavg())}")
    med = {tag: {n: statistics.median(v) for n, v in s.items()} for tag, s in samples.items()}
    best = {tag: {n: min(v) for n, v in s.items()} for tag, s in samples.items()}
    print(f"\ncores {cores}, {rounds} rounds, medians")
    print("idle session, % of one core over 1 s (process CPU time):")
    for power in (0, 1):
        name = f"BM_IdleSession/power:{power}/iterations:1"
        print(f"  power mode {power}: base {med['base'].get(name, float('nan')):7.2f}   "
              f"new {med['new'].get(name, float('nan')):7.2f}")
    print("convolutions on 540x960: best wall ms per run (speed-up over 1 thread) / median CPU ms per run:")
    for shape, what in ((7, "1x1 64->64"), (0, "3x3 32->32")):
        for tag in ("base", "new"):
            row = []
            key = f"BM_Engine/shape:{shape}/threads:%d/mode:0"
            one = best[tag].get(key % 1)
            for threads in (1, 2, 4):
                ms = best[tag].get(key % threads)
                cpu = med[tag].get(key % threads + "/cpu")
                row.append(f"{threads}t {ms:7.1f} ({one / ms:4.2f}x) / {cpu:7.1f}" if ms and one and cpu
                           else f"{threads}t -")
            print(f"  {what} {tag:4}: " + "   ".join(row))


if __name__ == "__main__":
    main(sys.argv[1:])
