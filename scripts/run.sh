#!/usr/bin/env bash
# The main job: build the release configuration, load every plug-in built so
# far into the host tool the way the player loads them, then play real media
# through them as the player does:
#  - a VVC conformance stream (832x480) through the "vvc" decoder and the
#    "sr" filter, each frame handed over as a texture, into a Y4M file at
#    twice the size, with a before/after picture of one frame;
#  - a small Audio Vivid stream with three objects through the "libav3adec"
#    decoder and the "vivid" filter (the decoder's metadata records travel
#    with each frame) into a binaural WAV file.
# The streams are named here, from the tree; the host reads only what it is
# given.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
scripts/build.sh release
B=build/release
host=$B/bin/orvia-host
if [[ ! -x $host ]]; then
  echo "run: the host tool is not built yet" >&2
  exit 1
fi
"$host" list $B/lib/liborvia_plugin_*.so
# Configure the device substitutes as a phone whose NNAPI accelerator the
# engine accepts, so the pictures are really upscaled.
source tools/orvia-host/devices/mediatek_nnapi.sh

out=$B/play
mkdir -p "$out"
video=plugins/vvc/tests/conformance/8b420_A_Bytedance_2.bit
audio=plugins/av3a/tests/streams/objects3.av3a
"$host" play -p $B/lib/liborvia_plugin_vvc_codec.so -p $B/lib/liborvia_plugin_sr_filter.so \
  -d vvc -f sr -t 8 --frames 10 --png 5 "$out/sr_before_after.png" "$video" "$out/sr_video.y4m"
"$host" play -p $B/lib/liborvia_plugin_av3a_codec.so -p $B/lib/liborvia_plugin_vivid_filter.so \
  -d libav3adec -f vivid --yaw 30 "$audio" "$out/vivid_audio.wav"
echo
echo "run: the video (Y4M, 1664x960):      $out/sr_video.y4m    (play: ffplay $out/sr_video.y4m)"
echo "run: before/after (nearest | bicubic | SR): $out/sr_before_after.png"
echo "run: the binaural audio (WAV):      $out/vivid_audio.wav (play: aplay or ffplay $out/vivid_audio.wav)"
