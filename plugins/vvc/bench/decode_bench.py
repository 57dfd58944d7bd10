#!/usr/bin/env python3
"""Decoding speed of the VVC plug-in: frames per second and CPU time per stream
at 1, 2, 4 and 8 worker threads, printed as a Markdown table.

Each run is `orvia-host decode -p <plug-in> -d vvc -t <threads> --md5 <stream>`
(the decoder as the player drives it, output hashed, nothing written); wall
time from the machine's monotonic clock, CPU time (user + system) from the
child's resource usage. By default the 1080p streams of the conformance set
that it must decode (expected.txt) are measured; the MD5 column says whether
the output matched md5.txt.

  plugins/vvc/bench/decode_bench.py --tool build/release/bin/orvia-host \
      --plugin build/release/lib/liborvia_plugin_vvc_codec.so

On a shared machine, pin the runs to a few cores (`taskset -c 4-7 ...`; the
decodes inherit the affinity) and take the best of several runs
(`--repeat 3`): the fastest run is the one least disturbed by other work;
`--median` reports the run of median wall time instead, and the machine's
load average is printed before each stream. `--ceiling N` adds a row per
stream for N separate one-thread decodes of it run at once ("N x 1"): the
frames/s they give together over those of one decode alone is what the
machine's cores give work that shares nothing, the bound for N threads of
one decode. `--api-tool` times
vvc_api_decode_bench (the decoder's exported interface, as the plug-in drives
it but with `--frame-contexts` 1 or 2) instead of the plug-in.
"""
import argparse
import hashlib
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def coded_size(tool, stream):
    """The stream's coded size from the first lines of `orvia-host probe`."""
    proc = subprocess.Popen([tool, "probe", stream], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    size = {}
    try:
        for line in proc.stdout:
            key, _, value = line.strip().partition("=")
            if key in ("coded_width", "coded_height"):
                size[key] = int(value)
            if len(size) == 2 or key.startswith("picture"):
                break
    finally:
        proc.kill()
        proc.wait()
    return size.get("coded_width", 0), size.get("coded_height", 0)


def decode_command(tool, plugin, stream, threads, api_tool=None, frame_contexts=1,
                   discard=False):
    if api_tool:
        return [api_tool, "-t", str(threads), "-f", str(frame_contexts), stream]
    return [tool, "decode", "-p", plugin, "-d", "vvc", "-t", str(threads),
            "--discard" if discard else "--md5", stream]


def run(tool, plugin, stream, threads, api_tool=None, frame_contexts=1, discard=False):
    command = decode_command(tool, plugin, stream, threads, api_tool, frame_contexts, discard)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    proc = subprocess.run(command, capture_output=True, text=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if proc.returncode != 0:
        return None, wall, cpu, proc.stderr.strip().splitlines()[-1:] or ["failed"]
    frames = re.search(r"decoded (\d+) frames", proc.stderr)
    md5 = proc.stdout.split()[0] if proc.stdout.split() else ""
    return (int(frames.group(1)) if frames else 0, md5), wall, cpu, None


def run_together(tool, plugin, stream, copies, api_tool=None, frame_contexts=1,
                 discard=False):
    """`copies` one-thread decodes of the stream started at once: (frames of
    each, MD5 of each or None when they differ) or None, wall time until the
    last ends, CPU time of all, error."""
    command = decode_command(tool, plugin, stream, 1, api_tool, frame_contexts, discard)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    procs = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(copies)]
    outputs = [p.communicate() for p in procs]
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    for p, (out, err) in zip(procs, outputs):
        if p.returncode != 0:
            return None, wall, cpu, err.strip().splitlines()[-1:] or ["failed"]
    counts = {int(m.group(1)) if m else 0
              for m in (re.search(r"decoded (\d+) frames", err) for _, err in outputs)}
    md5s = {out.split()[0] if out.split() else "" for out, _ in outputs}
    if len(counts) != 1:
        return None, wall, cpu, ["the decodes gave different frame counts"]
    return (counts.pop(), md5s.pop() if len(md5s) == 1 else None), wall, cpu, None


def pick(runs, median):
    """The run to report: the first failed one, else the one of median or of
    least wall time."""
    failed = [r for r in runs if r[0] is None]
    if failed:
        return failed[0]
    if median:
        return sorted(runs, key=lambda r: r[1])[len(runs) // 2]
    return min(runs, key=lambda r: r[1])


def looped(tool, plugin, path, loops, workdir):
    """A file holding `loops` copies of the stream, the MD5 of the stream's own
    output (to compare with md5.txt) and the MD5 of `loops` copies of that
    output, which the looped run must give."""
    name = os.path.basename(path)
    out = os.path.join(workdir, "output.yuv")
    subprocess.run([tool, "decode", "-p", plugin, "-d", "vvc", path, out],
                   capture_output=True, check=True)
    single, total = hashlib.md5(), hashlib.md5()
    with open(path, "rb") as f:
        stream = f.read()
    with open(out, "rb") as f:
        while chunk := f.read(1 << 22):
            single.update(chunk)
    for _ in range(loops):
        with open(out, "rb") as f:
            while chunk := f.read(1 << 22):
                total.update(chunk)
    os.remove(out)
    copies = os.path.join(workdir, f"{loops}x_{name}")
    with open(copies, "wb") as f:
        for _ in range(loops):
            f.write(stream)
    return copies, single.hexdigest(), total.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True,
                        help="the orvia-host executable (also used to find the streams' sizes)")
    parser.add_argument("--plugin", help="liborvia_plugin_vvc_codec.so")
    parser.add_argument("--api-tool",
                        help="vvc_api_decode_bench: decode through the decoder's exported "
                             "interface instead of the plug-in (scheduling mode 3 like the "
                             "plug-in, but with --frame-contexts)")
    parser.add_argument("--frame-contexts", type=int, default=1,
                        help="frame contexts with --api-tool (the plug-in always uses one)")
    parser.add_argument("--streams", default=os.path.join(HERE, "..", "tests", "conformance"),
                        help="folder of the conformance streams with md5.txt and expected.txt")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts, comma-separated")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs per stream and thread count; the fastest is reported")
    parser.add_argument("--median", action="store_true",
                        help="report the run of median wall time instead of the fastest")
    parser.add_argument("--size", default="1920x1080",
                        help="coded size of the streams to measure (default 1920x1080; "
                             "1080p streams code 1088 rows when their CTUs need it)")
    parser.add_argument("--loops", type=int, default=1,
                        help="decode each stream this many times back to back in one run "
                             "(needs --plugin)")
    parser.add_argument("--discard", action="store_true",
                        help="time runs that count the frames without hashing them; the "
                             "MD5 is checked by one more, untimed run (needs --plugin)")
    parser.add_argument("--ceiling", type=int, default=0, metavar="N",
                        help="also time N separate one-thread decodes of each stream at "
                             "once (the row 'N x 1'; its speed-up is over one thread)")
    parser.add_argument("names", nargs="*", help="stream files to measure instead")
    args = parser.parse_args()
    if not args.plugin and not args.api_tool:
        parser.error("--plugin or --api-tool is needed")
    if args.loops < 1 or (args.loops > 1 and not args.plugin):
        parser.error("--loops needs a count of at least 1 and --plugin")
    if args.discard and not args.plugin:
        parser.error("--discard needs --plugin")
    if args.ceiling < 0 or (args.ceiling > 0 and "1" not in args.threads.split(",")):
        parser.error("--ceiling needs a count and thread count 1 in --threads")

    threads = [int(t) for t in args.threads.split(",")]
    md5s, expected = {}, {}
    for name, table in (("md5.txt", md5s), ("expected.txt", expected)):
        path = os.path.join(args.streams, name)
        if os.path.exists(path):
            for line in open(path):
                parts = line.split()
                if len(parts) == 2:
                    if table is md5s:
                        table[parts[1]] = parts[0]
                    else:
                        table[parts[0]] = parts[1]
    if args.names:
        streams = args.names
    else:
        width, height = (int(v) for v in args.size.split("x"))
        streams = []
        for name in sorted(os.listdir(args.streams)):
            if not name.endswith(".bit") or expected.get(name) != "decode":
                continue
            path = os.path.join(args.streams, name)
            w, h = coded_size(args.tool, path)
            if w == width and h in (height, (height + 15) // 16 * 16):
                streams.append(path)
    if not streams:
        sys.exit("no stream to measure")

    workdir = tempfile.mkdtemp(prefix="vvc_decode_bench_")
    print("| stream | frames | threads | fps | CPU s | CPU ms/frame | speed-up | MD5 |")
    print("|---|---|---|---|---|---|---|---|")
    for stream in streams:
        name = os.path.basename(stream)
        base_fps = one_fps = None
        path, want = stream, md5s.get(name)
        if args.loops > 1:
            path, single, total = looped(args.tool, args.plugin, stream, args.loops, workdir)
            want = total if single == md5s.get(name) else None
        print(f"<!-- {name}: load average {os.getloadavg()[0]:.1f} -->", flush=True)
        for t in threads:
            check = run(args.tool, args.plugin, path, t) if args.discard else None
            if check is not None and check[0] is None:
                runs = [check]
            else:
                runs = [run(args.tool, args.plugin, path, t, args.api_tool, args.frame_contexts,
                            args.discard)]
            for _ in range(args.repeat - 1):
                if runs[-1][0] is None:
                    break
                runs.append(run(args.tool, args.plugin, path, t, args.api_tool,
                                args.frame_contexts, args.discard))
            result, wall, cpu, error = pick(runs, args.median)
            if result is None:
                print(f"| {name} | - | {t} | - | {cpu:.2f} | - | - | failed: {error[0]} |")
                continue
            frames, md5 = result
            if check is not None:
                md5 = check[0][1]
            fps = frames / wall if wall > 0 else 0.0
            base_fps = base_fps or fps
            verdict = ("ok" if want == md5 else "differs") if name in md5s else "-"
            print(f"| {name} | {frames} | {t} | {fps:.1f} | {cpu:.2f} | "
                  f"{1000.0 * cpu / max(frames, 1):.1f} | {fps / base_fps:.2f} | {verdict} |",
                  flush=True)
            if t == 1:
                one_fps = fps
        if args.ceiling > 0 and one_fps:
            n = args.ceiling
            runs = []
            for _ in range(args.repeat):
                runs.append(run_together(args.tool, args.plugin, path, n, args.api_tool,
                                         args.frame_contexts, args.discard))
                if runs[-1][0] is None:
                    break
            result, wall, cpu, error = pick(runs, args.median)
            if result is None:
                print(f"| {name} | - | {n} x 1 | - | {cpu:.2f} | - | - | failed: {error[0]} |")
            else:
                frames, md5 = result
                if args.discard:
                    verdict = "-"
                else:
                    verdict = ("ok" if md5 is not None and want == md5 else "differs") \
                        if name in md5s else "-"
                fps = n * frames / wall if wall > 0 else 0.0
                print(f"| {name} | {n} x {frames} | {n} x 1 | {fps:.1f} | {cpu:.2f} | "
                      f"{1000.0 * cpu / max(n * frames, 1):.1f} | {fps / one_fps:.2f} | "
                      f"{verdict} |", flush=True)
        if path != stream:
            os.remove(path)
    os.rmdir(workdir)


if __name__ == "__main__":
    main()
