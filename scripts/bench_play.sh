#!/usr/bin/env bash
# Times the host's video road (vvc decoder -> sr filter -> Y4M) on the largest
# VVC conformance stream below 1280x720, with 8 decoder threads, and reports
# the frames per second of decoding and of the filter and the share of each
# stage. Not a test: the figures depend on the machine.
#   scripts/bench_play.sh [build-dir] [stream]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
B=${1:-build/release}
stream=${2:-plugins/vvc/tests/conformance/PDPC_A_Qualcomm_3.bit}
host=$B/bin/orvia-host
if [[ ! -x $host ]]; then
  echo "bench_play: no $host (scripts/build.sh release builds it)" >&2
  exit 1
fi
source tools/orvia-host/devices/mediatek_nnapi.sh
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "bench_play: $stream, 8 threads, filter sr (MediaTek NNAPI configuration)"
"$host" play -p "$B/lib/liborvia_plugin_vvc_codec.so" -p "$B/lib/liborvia_plugin_sr_filter.so" \
  -d vvc -f sr -t 8 --warm-up 240 "$stream" "$out/out.y4m"
