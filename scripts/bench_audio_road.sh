#!/usr/bin/env bash
# What a user gets from the audio plug-ins: the CPU time (user + system) of
# whole orvia-host runs pinned to one core, as a multiple of real time, for
# `decode --wav` of a 64 s stream of every AVS3 mode and `filter` (the
# default mode, each filter's worker thread as in the player) with every
# effect on 60 s of stereo and of 5.1, beside the decoder benchmark's figure
# (av3a_bench, the decoding thread alone on the same layout). "without
# start-up" takes off the CPU time of the same run on 0.1 s of input (five
# AVS3 frames). `decode --discard` runs the decoding road without its
# output (no file, no MD5). With a second build, every run alternates between the two
# (the same inputs, the same core), for a before/after table.
# Each figure is the best of RUNS (3) runs. Not a test: the figures depend
# on the machine and its load, which is printed.
#   scripts/bench_audio_road.sh [build-dir] [before-build-dir]
#   CORE=n (default: the last core), RUNS=n, ONLY=regex (names of the runs),
#   INLINE=1 (filter --inline instead of the default mode)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/audio_road_lib.sh
B=${1:-build/release}
A=${2:-}
builds=("$B")
[[ -n $A ]] && builds+=("$A")
for b in "${builds[@]}"; do
  for f in "$b/bin/orvia-host" "$b/bin/av3a_make_stream"; do
    [[ -x $f ]] || { echo "bench_audio_road: no $f (scripts/build.sh release builds it)" >&2; exit 1; }
  done
done
core=${CORE:-$(( $(nproc) - 1 ))}
runs=${RUNS:-3}
in=${AUDIO_ROAD_INPUTS:-build/audio_road_inputs}
audio_road_inputs "$B" "$in"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# CPU seconds (user + system) of one whole run of a build's orvia-host on the
# core; each build's tool runs over its own libraries.
cpu() {  # build args...
  local b=$1
  shift
  LD_LIBRARY_PATH=$b/lib /usr/bin/time -f "%U %S" -o "$out/time" taskset -c "$core" "$b/bin/orvia-host" "$@" \
    >/dev/null 2>"$out/err" || { cat "$out/err" >&2; echo "failed: $*" >&2; return 1; }
  awk '{ printf "%.3f\n", $1 + $2 }' "$out/time"
}
min() { printf '%s\n' "$@" | sort -g | head -1; }
x() { awk -v a="$1" -v c="$2" 'BEGIN { if (c > 0) printf "%.0f", a / c; else printf "-" }'; }
xless() { awk -v a="$1" -v c="$2" -v s="$3" 'BEGIN { if (c - s > 0) printf "%.0f", a / (c - s); else printf "-" }'; }

# The decoder benchmark's figure for a mode (CPU time of its decoding thread).
declare -A bench
if [[ -x $B/bin/av3a_bench ]]; then
  while read -r mode _ _ _ _ _ _ figure _; do
    bench[$mode]=$figure
  done < <(taskset -c "$core" "$B/bin/av3a_bench" tools/av3a-model/av3a_model.bin 64 | grep channels:)
fi

echo "bench_audio_road: core $core, best of $runs, load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
header="| run | audio (s) | whole process (x) | without start-up (x) |"
sep="|---|---|---|---|"
if [[ -n $A ]]; then
  header="| run | audio (s) | before: whole (x) | before: without start-up (x) | after: whole (x) | after: without start-up (x) |"
  sep="|---|---|---|---|---|---|"
fi
echo "$header av3a_bench (x) | decode --discard (x) |"
echo "$sep---|---|"
while read -r line; do
  name=${line%% *}
  [[ -n ${ONLY:-} && ! $name =~ $ONLY ]] && continue
  read -ra words <<<"$(audio_road_words "$line" LIB "$in" "$out/out.wav")"
  # INLINE=1: push runs the filter on the calling thread (--inline).
  [[ -n ${INLINE:-} && ${words[0]} == filter ]] && words=(filter --inline "${words[@]:1}")
  # The same run on 0.1 s of input: the start-up.
  short=()
  for w in "${words[@]}"; do
    case $w in
      *.av3a) short+=("${w%.av3a}-short.av3a") ;;
      *.wav) [[ $w == "$out/out.wav" ]] && short+=("$w") || short+=("${w%.wav}-short.wav") ;;
      *) short+=("$w") ;;
    esac
  done
  # 64 s of AVS3 stream (3000 frames), 60 s of WAV.
  if [[ $line == *.av3a* ]]; then seconds=64; else seconds=60; fi
  mode=${name#decode-}
  declare -A whole=() start=() null=()
  for ((r = 0; r < runs; ++r)); do
    for b in "${builds[@]}"; do
      whole[$b]+=" $(cpu "$b" "${words[@]//LIB/$b/lib}")"
      start[$b]+=" $(cpu "$b" "${short[@]//LIB/$b/lib}")"
      if [[ ${words[0]} == decode && $b == "$B" ]]; then
        # The decoding road alone: --discard counts the frames, without a
        # file or an MD5.
        raw=()
        for w in "${words[@]//LIB/$b/lib}"; do
          case $w in --wav) raw+=(--discard) ;; "$out/out.wav") ;; *) raw+=("$w") ;; esac
        done
        null[$b]+=" $(cpu "$b" "${raw[@]}")"
      fi
    done
  done
  row="| $name | $seconds"
  order=("$B")
  [[ -n $A ]] && order=("$A" "$B")
  for b in "${order[@]}"; do
    # shellcheck disable=SC2086
    w=$(min ${whole[$b]}) s=$(min ${start[$b]})
    row+=" | $(x $seconds "$w") | $(xless $seconds "$w" "$s")"
  done
  if [[ ${words[0]} == decode ]]; then
    # shellcheck disable=SC2086
    row+=" | ${bench[$mode]:--} | $(x $seconds "$(min ${null[$B]})") |"
  else
    row+=" | | |"
  fi
  echo "$row"
done < <(audio_road_cases)
echo
echo "bench_audio_road: load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
