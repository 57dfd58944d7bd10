#!/usr/bin/python3
"""The engine's one-thread convolution figures beside torch, as the README
gives them: hnq_conv_bench pinned to one core, the engine's and torch's
benchmarks alternating (engine first in odd rounds, torch first in even
ones), median of the rounds, with the machine's load before and after. A
benchmark whose label changed between rounds (torch's fastest route) shows
every label it had.

  conv_figures.py BUILD_DIR [CORE] [ROUNDS]
"""
import json
import os
import statistics
import subprocess
import sys

ENGINE = ("BM_Engine/shape:(0|2|3|7)/threads:1/mode:0/"
          "|BM_EngineInt8/shape:(0|7)/threads:1/"
          "|BM_EngineInt8Road/shape:(0|7)/threads:1/")
TORCH = "BM_Torch/shape:(0|2|3|7)/threads:1/|BM_TorchInt8/shape:(0|7)/threads:1/"


def run(binary, core, pattern):
    out = subprocess.run(["taskset", "-c", str(core), binary, "--benchmark_filter=" + pattern,
                          "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        rate = b.get("GFLOPs", b.get("GOPs"))
        rates[b["name"]] = (rate / 1e9 if rate > 1e6 else rate, b.get("label", ""))
    return rates


def main(argv):
    build = argv[0]
    core = int(argv[1]) if len(argv) > 1 else 3
    rounds = int(argv[2]) if len(argv) > 2 else 3
    binary = os.path.join(build, "bin", "hnq_conv_bench")
    print(f"load before: {os.getloadavg()[0]:.1f}", flush=True)
    samples = {}
    for r in range(rounds):
        order = [ENGINE, TORCH] if r % 2 == 0 else [TORCH, ENGINE]
        for pattern in order:
            for name, (rate, label) in run(binary, core, pattern).items():
                rates, labels = samples.setdefault(name, ([], []))
                rates.append(rate)
                if label not in labels:
                    labels.append(label)
        print(f"round {r + 1} done, load {os.getloadavg()[0]:.1f}", flush=True)
    for name, (rates, labels) in samples.items():
        print(f"{name:70s} {statistics.median(rates):8.1f}  ({', '.join(f'{x:.1f}' for x in rates)})  "
              f"{' / '.join(labels)}")
    print(f"load after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main(sys.argv[1:])
