#!/usr/bin/env bash
# Two VVC decoders side by side: whole `orvia-host decode --discard` runs of
# each stream, a base build and this tree's alternating (base first in odd
# rounds, this tree first in even ones), then the medians per stream and the
# geometric means of the ratios. Not a test: the figures depend on the
# machine and its load, so only the ratios of alternating runs compare.
#   BASE=<base build dir> scripts/bench_vvc_ab.sh CORES THREADS ROUNDS stream...
#   (NEW=<build dir>, default build/release)
# Each run prints a line as it ends: stream, which build, round, frames,
# wall s, CPU s (user + system) and the load average before it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cores=$1; threads=$2; rounds=$3; shift 3
: "${BASE:?set BASE to the build directory of the base tree}"
NEW=${NEW:-build/release}
runs=$(mktemp)
trap 'rm -f "$runs"' EXIT
for s in "$@"; do
  for r in $(seq "$rounds"); do
    order="base new"; (( r % 2 == 0 )) && order="new base"
    for which in $order; do
      dir=$NEW; [[ $which == base ]] && dir=$BASE
      load=$(cut -d' ' -f1 /proc/loadavg)
      times=$(mktemp); log=$(mktemp)
      /usr/bin/time -f "%e %U %S" -o "$times" taskset -c "$cores" "$dir/bin/orvia-host" decode \
        -p "$dir/lib/liborvia_plugin_vvc_codec.so" -d vvc -t "$threads" --discard "$s" 2>"$log" >/dev/null
      frames=$(grep -o "decoded [0-9]* frames" "$log" | awk '{print $2}')
      read -r wall user sys < "$times"
      echo "$(basename "$s" .bit) $which $r $frames $wall $(echo "$user + $sys" | bc) $load" | tee -a "$runs"
      rm -f "$times" "$log"
    done
  done
done
/usr/bin/python3 - "$runs" <<'PY'
import collections, statistics, sys
d = collections.defaultdict(list)
for line in open(sys.argv[1]):
    s, w, r, fr, wall, cpu, load = line.split()
    d[(s, w)].append((float(wall), float(cpu), int(fr), float(load)))
streams = list(dict.fromkeys(s for s, _ in d))
wall_ratios, cpu_ratios = [], []
for s in streams:
    b, n = d[(s, "base")], d[(s, "new")]
    bw, nw = statistics.median(x[0] for x in b), statistics.median(x[0] for x in n)
    bc, nc = statistics.median(x[1] for x in b), statistics.median(x[1] for x in n)
    fr = b[0][2]
    wall_ratios.append(bw / nw); cpu_ratios.append(bc / nc)
    loads = [x[3] for x in b + n]
    print(f"{s:22s} {fr:4d} frames  wall s {bw:6.2f} -> {nw:6.2f} x{bw / nw:.3f}  "
          f"CPU ms/frame {1000 * bc / fr:6.1f} -> {1000 * nc / fr:6.1f} x{bc / nc:.3f}  load {min(loads):.1f}-{max(loads):.1f}")
g = statistics.geometric_mean
print(f"geometric mean: wall x{g(wall_ratios):.3f}, CPU x{g(cpu_ratios):.3f}; lowest wall x{min(wall_ratios):.3f}")
PY
