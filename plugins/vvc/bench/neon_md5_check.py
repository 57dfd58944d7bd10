#!/usr/bin/env python3
"""MD5 verdicts of every `decode` stream of the conformance set under three
kernel tables: every slot in its NEON form (through SIMDe on x86), the
portable kernels only, and the release's choice per slot.

Each decode is `vvc_api_decode_bench -t 1 <stream>` (the decoder's exported
interface, output hashed); the NEON run adds `-n`, which asks the table
set-ups for every NEON form. The portable decoder is a second build folder
configured with `-DORVIA_VVC_NEON=OFF`; `--build-portable` configures it
(release preset) if needed and builds the program in both folders.

  taskset -c 4-6 plugins/vvc/bench/neon_md5_check.py --build build/release \\
      --portable build/release-portable --build-portable -j 3

Prints one row per stream (ok, DIFFERS, or the failure) and the counts per
table. The `decode` streams whose SPS uses a feature the decoder refuses
(knownRefusal in tests/test_streams.cpp: DMVR_A, GDR_A, GDR_B, LMCS_B) show
`exit 1` under every table. Exits non-zero when any table misses the MD5 of a stream that another
table matches, or the NEON tables miss one that the portable ones match.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
PROGRAM = "vvc_api_decode_bench"

sys.path.insert(0, HERE)
from neon_bench import build_folders, portable_only  # noqa: E402  (the sibling script's)


def decode(program, extra, path, timeout):
    """The output MD5, or a short failure text."""
    try:
        done = subprocess.run([program, "-t", "1", *extra, path], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return "timeout"
    if done.returncode != 0:
        return f"exit {done.returncode}"
    # The MD5 line names the stream; a stream's own messages may precede it.
    for line in done.stdout.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[1] == path:
            return fields[0]
    return "no MD5 line"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "release"),
                        help="release build folder (the chosen tables, and the NEON run)")
    parser.add_argument("--portable", help="build folder configured with -DORVIA_VVC_NEON=OFF "
                                           "(default: <build>-portable)")
    parser.add_argument("--build-portable", action="store_true",
                        help="configure the portable folder if needed and build the program "
                             "in both folders first")
    parser.add_argument("--streams", default=os.path.join(HERE, "..", "tests", "conformance"),
                        help="folder with the streams, expected.txt and md5.txt")
    parser.add_argument("-j", "--jobs", type=int, default=2, help="decodes run at once")
    parser.add_argument("--timeout", type=int, default=1800, help="seconds per decode")
    parser.add_argument("names", nargs="*", help="only these streams")
    args = parser.parse_args()
    portable = args.portable or args.build.rstrip("/") + "-portable"
    if args.build_portable:
        build_folders(args.build, portable, args.jobs, (PROGRAM,))
    if portable_only(args.build) or not portable_only(portable):
        sys.exit(f"{portable} must be configured with -DORVIA_VVC_NEON=OFF and {args.build} "
                 "without (--build-portable configures the portable folder)")
    programs = {"neon": (os.path.join(args.build, "bin", PROGRAM), ["-n"]),
                "portable": (os.path.join(portable, "bin", PROGRAM), []),
                "chosen": (os.path.join(args.build, "bin", PROGRAM), [])}
    for program, _ in programs.values():
        if not os.path.exists(program):
            sys.exit(f"missing {program}: build it (or pass --build-portable)")

    md5s = {}
    for line in open(os.path.join(args.streams, "md5.txt")):
        parts = line.split()
        if len(parts) == 2:
            md5s[parts[1]] = parts[0]
    names = [line.split()[0] for line in open(os.path.join(args.streams, "expected.txt"))
             if len(line.split()) == 2 and line.split()[1] == "decode"]
    if args.names:
        names = [n for n in names if n in args.names or os.path.splitext(n)[0] in args.names]

    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for name in names:
            path = os.path.join(args.streams, name)
            for label, (program, extra) in programs.items():
                jobs[(name, label)] = pool.submit(decode, program, extra, path, args.timeout)
        print("| stream | NEON forms (all) | portable | chosen |")
        print("|---|---|---|---|")
        counts = {label: 0 for label in programs}
        inconsistent = []
        for name in names:
            verdicts = {}
            for label in programs:
                got = jobs[(name, label)].result()
                if got == md5s.get(name):
                    verdicts[label] = "ok"
                    counts[label] += 1
                elif len(got) == 32:
                    verdicts[label] = "DIFFERS"
                else:
                    verdicts[label] = got
            if len(set(verdicts.values())) > 1:
                inconsistent.append(name)
            print(f"| {name} | {verdicts['neon']} | {verdicts['portable']} | {verdicts['chosen']} |",
                  flush=True)
    print()
    print(f"{len(names)} decode streams; MD5-exact: NEON forms {counts['neon']}, "
          f"portable {counts['portable']}, chosen {counts['chosen']}")
    if inconsistent:
        print("tables disagree on: " + ", ".join(inconsistent))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
