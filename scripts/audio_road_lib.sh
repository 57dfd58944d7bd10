# Sourced by bench_audio_road.sh and audio_road_md5.sh: the audio road's
# inputs and the runs of orvia-host over them.

AV3A_MODES="Mono StereoMs StereoMcr Surround51 BedAndObjects Objects3 Foa Hoa2 Hoa3 Hoa3Directional"
AUDIO_EFFECTS="zel vivid surround megabass dialogue normalizer"

# Makes the inputs in folder $2 with the tools of build $1 (a file that is
# there is kept): 60 s of 48 kHz 16-bit noise in stereo.wav and surround.wav
# (5.1), and a 64 s stream (3000 frames) of every AVS3 mode in <Mode>.av3a.
audio_road_inputs() {
  local B=$1 dir=$2 m p
  mkdir -p "$dir"
  if [[ ! -s $dir/stereo.wav || ! -s $dir/surround.wav || ! -s $dir/stereo-short.wav ]]; then
    # Also 0.1 s of each (-short), whose runs measure the start-up.
    /usr/bin/python3 - "$dir" 60 <<'PY'
import struct, sys, numpy as np
out, seconds = sys.argv[1], int(sys.argv[2])
rng = np.random.RandomState(1)
for name, ch in (("stereo", 2), ("surround", 6)):
    x = (rng.uniform(-0.3, 0.3, (48000 * seconds, ch)) * 32767).astype("<i2")
    for suffix, samples in (("", x), ("-short", x[:4800])):
        data = samples.tobytes()
        head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + \
            struct.pack("<IHHIIHH", 16, 1, ch, 48000, 48000 * ch * 2, ch * 2, 16) + b"data" + \
            struct.pack("<I", len(data))
        open(f"{out}/{name}{suffix}.wav", "wb").write(head + data)
PY
  fi
  local pids=()
  for m in $AV3A_MODES; do
    [[ -s $dir/$m.av3a ]] && continue
    { "$B/bin/av3a_make_stream" "$m" 3000 tools/av3a-model/av3a_model.bin "$dir/$m.av3a.part" >/dev/null &&
        mv "$dir/$m.av3a.part" "$dir/$m.av3a"; } &
    pids+=($!)
    # At most four encoders at once.
    if (( ${#pids[@]} >= 4 )); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  done
  for p in "${pids[@]}"; do wait "$p"; done
  for m in $AV3A_MODES; do
    [[ -s $dir/$m.av3a ]] || { echo "audio_road: no $dir/$m.av3a" >&2; return 1; }
    # Its first five frames (every frame of a stream has the same size).
    head -c $(( $(stat -c %s "$dir/$m.av3a") / 3000 * 5 )) "$dir/$m.av3a" >"$dir/$m-short.av3a"
  done
}

# The runs, one a line: a name, then orvia-host's arguments with LIB for the
# plug-ins' folder, IN for the inputs' folder and OUT for the output file.
audio_road_cases() {
  local m e input ch
  for m in $AV3A_MODES; do
    echo "decode-$m decode -p LIB/liborvia_plugin_av3a_codec.so -d libav3adec --wav IN/$m.av3a OUT"
  done
  for e in $AUDIO_EFFECTS; do
    for input in stereo surround; do
      ch=$([[ $input == stereo ]] && echo 2.0 || echo 5.1)
      case $e in
        zel) echo "zel-$ch filter -p LIB/liborvia_plugin_zel_filter.so -f zel IN/$input.wav OUT" ;;
        vivid) echo "vivid-$ch filter -p LIB/liborvia_plugin_vivid_filter.so -f vivid IN/$input.wav OUT" ;;
        *) echo "$e-$ch filter -p LIB/liborvia_plugin_audio_enhance_filter.so -f audioEnhance --effect $e" \
             "IN/$input.wav OUT" ;;
      esac
    done
  done
  echo "vivid-avs3-bed+objects filter -p LIB/liborvia_plugin_av3a_codec.so -p LIB/liborvia_plugin_vivid_filter.so" \
    "-f vivid IN/BedAndObjects.av3a OUT"
}

# One run's arguments as words, with the folders put in.
audio_road_words() {  # line lib in out
  local line=$1
  line=${line//LIB/$2}
  line=${line//IN/$3}
  line=${line//OUT/$4}
  echo "${line#* }"
}
