#!/usr/bin/env bash
# The MD5 of every output of the audio road (orvia-host decode of every AVS3
# mode, filter with every effect on stereo and 5.1, as 32-bit float and as
# 16-bit WAV), one "name md5" a line: the output file's and the samples'
# as the tool prints them for decode. With a list written before (by the
# same command), compares and fails on any difference: a change meant to
# make the road faster must leave every sample as it was.
#   scripts/audio_road_md5.sh [build-dir] [reference-list]
# scripts/audio_road.md5 holds the list of the tree as it is.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/audio_road_lib.sh
B=${1:-build/release}
ref=${2:-}
host=$B/bin/orvia-host
for f in "$host" "$B/bin/av3a_make_stream"; do
  [[ -x $f ]] || { echo "audio_road_md5: no $f (scripts/build.sh release builds it)" >&2; exit 1; }
done
in=${AUDIO_ROAD_INPUTS:-build/audio_road_inputs}
audio_road_inputs "$B" "$in"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
list=$out/list
while read -r line; do
  name=${line%% *}
  read -ra words <<<"$(audio_road_words "$line" "$B/lib" "$in" "$out/out.wav")"
  for variant in "" --s16; do
    [[ -n $variant && ${words[0]} == decode ]] && continue
    args=("${words[@]}")
    [[ -n $variant ]] && args=("${args[0]}" "$variant" "${args[@]:1}")
    printed=$("$host" "${args[@]}" 2>"$out/err") || { cat "$out/err" >&2; echo "failed: ${args[*]}" >&2; exit 1; }
    echo "$name${variant} $(md5sum <"$out/out.wav" | cut -d' ' -f1)" >>"$list"
    if [[ ${words[0]} == decode ]]; then echo "$name-samples ${printed%% *}" >>"$list"; fi
  done
done < <(audio_road_cases)
cat "$list"
if [[ -n $ref ]]; then
  if diff -u "$ref" "$list" >&2; then
    echo "audio_road_md5: every output as in $ref"
  else
    echo "audio_road_md5: outputs differ from $ref" >&2
    exit 1
  fi
fi
