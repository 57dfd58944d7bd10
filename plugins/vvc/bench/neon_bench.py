#!/usr/bin/env python3
"""Speed of the VVC decoder with its chosen kernel tables (the NEON forms where
the table set-up takes them) against the same decoder with the portable
kernels only, on the same streams and thread counts.

The portable decoder is a second build folder configured with
`-DORVIA_VVC_NEON=OFF` (the tables then keep every portable kernel); with
`--build-portable` the script configures and builds it (release preset) and
builds the host and the plug-in in the chosen folder too. Each run is a
whole `orvia-host decode --discard` (every frame decoded, nothing hashed or
written); the two decoders alternate run by run (the order flips each round)
so that a change of machine load hits both, and each figure is the run of
median wall time of `--repeat` (3); the CPU time of that run is printed
beside it (on a loaded machine the wall time also counts waiting for the
core). One more, untimed run per decoder and
stream checks the output MD5 against md5.txt.

  taskset -c 5 plugins/vvc/bench/neon_bench.py --build build/release \\
      --portable build/release-portable --build-portable

Pin to one core for one-thread figures (the decodes inherit the affinity).
By default the 1920x1080 10-bit streams AFF_A, TILE_A, CCALF_B, LMCS_A,
PSEXT_A and SMVD_A of the conformance folder are measured (those present).
"""
import argparse
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import decode_bench  # noqa: E402  (the sibling script's run and median helpers)

SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_STREAMS = ("AFF_A", "TILE_A", "CCALF_B", "LMCS_A", "PSEXT_A", "SMVD_A")
TARGETS = ("orvia-host", "orvia_plugin_vvc_codec")


def tool_and_plugin(build):
    return (os.path.join(build, "bin", "orvia-host"),
            os.path.join(build, "lib", "liborvia_plugin_vvc_codec.so"))


def build_folders(chosen, portable, jobs, targets=TARGETS):
    """Configures the portable folder (release preset, ORVIA_VVC_NEON OFF) when
    it has no build files yet, then builds the targets (by default the host
    and the plug-in) in both."""
    if not os.path.exists(os.path.join(portable, "build.ninja")):
        subprocess.run(["cmake", "--preset", "release", "-B", portable, "-DORVIA_VVC_NEON=OFF"],
                       cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)
    for folder in (chosen, portable):
        subprocess.run(["ninja", "-C", folder, f"-j{jobs}", *targets], check=True,
                       stdout=subprocess.DEVNULL)


def portable_only(build):
    """Whether the folder was configured with ORVIA_VVC_NEON OFF."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            return any(line.strip() == "ORVIA_VVC_NEON:BOOL=OFF" for line in f)
    except OSError:
        return False


def find_streams(folder, prefixes):
    names = sorted(os.listdir(folder))
    found = []
    for prefix in prefixes:
        match = [n for n in names if n.startswith(prefix + "_") and n.endswith(".bit")]
        if match:
            found.append(os.path.join(folder, match[0]))
        else:
            print(f"<!-- {prefix}: not in {folder} -->")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "release"),
                        help="build folder of the decoder with the chosen tables")
    parser.add_argument("--portable", help="build folder configured with -DORVIA_VVC_NEON=OFF "
                                           "(default: <build>-portable)")
    parser.add_argument("--build-portable", action="store_true",
                        help="configure the portable folder if needed and build the host and "
                             "the plug-in in both folders first")
    parser.add_argument("--jobs", type=int, default=3, help="ninja jobs for --build-portable")
    parser.add_argument("--streams", default=os.path.join(HERE, "..", "tests", "conformance"),
                        help="folder of the conformance streams with md5.txt")
    parser.add_argument("--threads", default="1", help="thread counts, comma-separated")
    parser.add_argument("--repeat", type=int, default=3,
                        help="timed runs per decoder, stream and thread count (median)")
    parser.add_argument("names", nargs="*",
                        help="stream files, or name prefixes (AFF_A) looked up in --streams")
    args = parser.parse_args()
    portable = args.portable or args.build.rstrip("/") + "-portable"
    if args.build_portable:
        build_folders(args.build, portable, args.jobs)
    if portable_only(args.build) or not portable_only(portable):
        sys.exit(f"{portable} must be configured with -DORVIA_VVC_NEON=OFF and {args.build} "
                 "without (--build-portable configures the portable folder)")
    decoders = {"chosen": tool_and_plugin(args.build), "portable": tool_and_plugin(portable)}
    for tool, plugin in decoders.values():
        if not (os.path.exists(tool) and os.path.exists(plugin)):
            sys.exit(f"missing {tool} or {plugin}: build them (or pass --build-portable)")

    paths = [n for n in args.names if os.path.isfile(n)]
    prefixes = [n for n in args.names if not os.path.isfile(n)] or \
        ([] if paths else list(DEFAULT_STREAMS))
    streams = paths + find_streams(args.streams, prefixes)
    if not streams:
        sys.exit("no stream to measure")
    md5s = {}
    md5_path = os.path.join(args.streams, "md5.txt")
    if os.path.exists(md5_path):
        for line in open(md5_path):
            parts = line.split()
            if len(parts) == 2:
                md5s[parts[1]] = parts[0]
    threads = [int(t) for t in args.threads.split(",")]

    print(f"<!-- chosen tables: {args.build}; portable tables: {portable}; "
          f"median of {args.repeat}, alternating -->")
    print("| stream | frames | threads | fps chosen | fps portable | ratio | "
          "CPU ms/frame chosen | CPU ms/frame portable | MD5 |")
    print("|---|---|---|---|---|---|---|---|---|")
    ratios = {t: [] for t in threads}
    for stream in streams:
        name = os.path.basename(stream)
        print(f"<!-- {name}: load average {os.getloadavg()[0]:.1f} -->", flush=True)
        for t in threads:
            verdicts, error = [], None
            for label, (tool, plugin) in decoders.items():
                result, _, _, err = decode_bench.run(tool, plugin, stream, t)
                if result is None:
                    error = f"{label}: {err[0]}"
                    break
                verdicts.append("ok" if md5s.get(name) == result[1] else
                                ("differs" if name in md5s else "-"))
            runs = {label: [] for label in decoders}
            order = list(decoders)
            for r in range(args.repeat if error is None else 0):
                for label in (order if r % 2 == 0 else order[::-1]):
                    tool, plugin = decoders[label]
                    runs[label].append(decode_bench.run(tool, plugin, stream, t, discard=True))
            fps, cpu_ms = {}, {}
            for label, done in runs.items():
                if error is not None:
                    break
                result, wall, cpu, err = decode_bench.pick(done, True)
                if result is None:
                    error = f"{label}: {err[0]}"
                    break
                fps[label] = result[0] / wall if wall > 0 else 0.0
                frames = result[0]
                cpu_ms[label] = 1000.0 * cpu / max(frames, 1)
            if error is not None:
                print(f"| {name} | - | {t} | - | - | - | - | - | failed: {error} |", flush=True)
                continue
            ratio = fps["chosen"] / fps["portable"] if fps["portable"] > 0 else 0.0
            ratios[t].append(ratio)
            md5 = "ok" if verdicts == ["ok", "ok"] else \
                ("-" if verdicts == ["-", "-"] else f"chosen {verdicts[0]}, portable {verdicts[1]}")
            print(f"| {name} | {frames} | {t} | {fps['chosen']:.2f} | {fps['portable']:.2f} | "
                  f"{ratio:.2f} | {cpu_ms['chosen']:.1f} | {cpu_ms['portable']:.1f} | {md5} |",
                  flush=True)
    for t in threads:
        if ratios[t]:
            mean = math.exp(sum(math.log(r) for r in ratios[t]) / len(ratios[t]))
            print(f"| geometric mean | | {t} | | | {mean:.2f} | | | |")


if __name__ == "__main__":
    main()
