#!/usr/bin/env bash
# Times the host's audio file road (orvia-host filter) in the default mode,
# where each filter's worker thread runs as in the player, against --inline,
# where push runs the filter on the calling thread: wall time of whole runs
# on 60 s of 48 kHz audio (stereo noise for zel and the bass effect, a 5.1
# file for vivid, a 60 s AVS3 stereo-bed-with-objects stream for vivid),
# each the best of three, as a multiple of real time. Also times
# `decode --wav` of the AVS3 stream. Not a test: the figures depend on the
# machine and its load.
#   scripts/bench_audio_road.sh [build-dir]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
B=${1:-build/release}
host=$B/bin/orvia-host
for f in "$host" "$B/bin/av3a_make_stream"; do
  if [[ ! -x $f ]]; then
    echo "bench_audio_road: no $f (scripts/build.sh release builds it)" >&2
    exit 1
  fi
done
L=$B/lib
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
seconds=60
/usr/bin/python3 - "$out" "$seconds" <<'PY'
import struct, sys, numpy as np
out, seconds = sys.argv[1], int(sys.argv[2])
rng = np.random.RandomState(1)
for name, ch in (("stereo", 2), ("surround", 6)):
    x = (rng.uniform(-0.3, 0.3, (48000 * seconds, ch)) * 32767).astype("<i2").tobytes()
    head = b"RIFF" + struct.pack("<I", 36 + len(x)) + b"WAVEfmt " + \
        struct.pack("<IHHIIHH", 16, 1, ch, 48000, 48000 * ch * 2, ch * 2, 16) + b"data" + struct.pack("<I", len(x))
    open(f"{out}/{name}.wav", "wb").write(head + x)
PY
"$B/bin/av3a_make_stream" BedAndObjects $((seconds * 48000 / 1024)) tools/av3a-model/av3a_model.bin \
  "$out/objects.av3a" >/dev/null

best() {  # best wall time of three runs of the command, in seconds
  local t best=
  for _ in 1 2 3; do
    local start=$(date +%s.%N)
    # A run that fails would be timed as a fast one: stop instead.
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
    t=$(echo "$(date +%s.%N) - $start" | bc)
    if [[ -z $best ]] || (( $(echo "$t < $best" | bc) )); then best=$t; fi
  done
  echo "$best"
}

printf "%-28s %12s %12s %10s\n" "road" "default (x)" "--inline (x)" "ratio"
row() {
  local name=$1 input=$2; shift 2
  local d i
  d=$(best "$host" filter "$@" "$input" "$out/out.wav")
  i=$(best "$host" filter --inline "$@" "$input" "$out/out.wav")
  printf "%-28s %12.0f %12.0f %10.2f\n" "$name" "$(echo "$seconds / $d" | bc -l)" \
    "$(echo "$seconds / $i" | bc -l)" "$(echo "$d / $i" | bc -l)"
}
row "zel stereo" "$out/stereo.wav" -p "$L/liborvia_plugin_zel_filter.so" -f zel
row "bass effect stereo" "$out/stereo.wav" -p "$L/liborvia_plugin_audio_enhance_filter.so" -f audioEnhance \
  --effect megabass
row "vivid 5.1" "$out/surround.wav" -p "$L/liborvia_plugin_vivid_filter.so" -f vivid
row "vivid AVS3 bed+objects" "$out/objects.av3a" -p "$L/liborvia_plugin_av3a_codec.so" \
  -p "$L/liborvia_plugin_vivid_filter.so" -f vivid
t=$(best "$host" decode -p "$L/liborvia_plugin_av3a_codec.so" -d libav3adec --wav "$out/objects.av3a" "$out/out.wav")
printf "%-28s %12.0f\n" "decode --wav AVS3" "$(echo "$seconds / $t" | bc -l)"
