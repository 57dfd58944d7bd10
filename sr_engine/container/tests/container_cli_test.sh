#!/usr/bin/env bash
# Builds a model container with the command-line tools alone (flatc for the
# payload, openssl for AES-128-ECB, sha256sum for the digest) and loads it
# with the engine's loader; then every single flipped byte must be refused.
# usage: container_cli_test.sh <probe> <flatc> <schema.fbs> <payload.json>
set -euo pipefail
probe=$1 flatc=$2 schema=$3 json=$4
for tool in openssl sha256sum xxd truncate; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A throwaway key for this run: 16 characters whose codes are the AES key.
key=$(openssl rand -base64 12)
key_hex=$(printf '%s' "$key" | xxd -p)
[[ ${#key} -eq 16 && ${#key_hex} -eq 32 ]] || { echo "bad test key" >&2; exit 1; }

"$flatc" --binary -o "$work" "$schema" "$json"
payload=$work/$(basename "${json%.json}").bin
size=$(stat -c %s "$payload")
truncate -s $(( (size + 15) / 16 * 16 )) "$payload"
openssl enc -aes-128-ecb -nopad -K "$key_hex" -in "$payload" -out "$work/body.bin"
sha256sum "$work/body.bin" | cut -c1-64 | xxd -r -p > "$work/model.kbm"
cat "$work/body.bin" >> "$work/model.kbm"

export SRQIV_MODEL_KEY=$key
expect() {  # <selector> <hiai> <expected output>
  local got
  got=$("$probe" "$1" "$2" "$work/model.kbm") || { echo "refused (selector $1, hiai $2): $got" >&2; exit 1; }
  if [[ "$got" != "$3" ]]; then
    echo "selector $1, hiai $2: expected" >&2; echo "$3" >&2; echo "got" >&2; echo "$got" >&2; exit 1
  fi
}
expect 1 0 'spec_name=hnq
channel_count=4
kernel_input_scale=1
model_pad=2
quant_params={"scale":0.5}
watermark=1
dcnn=dcnn_weight 0 2 1
main=fefdfcfb
kernel=efdfcf'
expect 0 1 'spec_name=hnq
channel_count=4
kernel_input_scale=0.25
model_pad=0
quant_params=
watermark=1
dcnn= 0 1 1
main=1122
second=33
kernel=44'
expect 0 0 'spec_name=hnq
channel_count=1
kernel_input_scale=0.5
model_pad=0
quant_params=
watermark=1
dcnn= 1 0 0
main=aa
kernel=55'

# One flipped byte anywhere (the digest, its edges, and every 11th byte of the
# enciphered part; the unit tests flip every byte): refused by the digest.
total=$(stat -c %s "$work/model.kbm")
positions=(0 31 32 $(( total - 1 )) $(seq 5 11 $(( total - 2 ))))
flipped=()
for i in "${positions[@]}"; do
  f=$work/flip_$i.kbm
  cp "$work/model.kbm" "$f"
  byte=$(xxd -s "$i" -l 1 -p "$work/model.kbm")
  printf "$(printf '\\x%02x' $(( 0x$byte ^ 0x10 )))" | dd of="$f" bs=1 seek="$i" conv=notrunc status=none
  flipped+=("$f")
done
"$probe" 1 0 "${flipped[@]}" > "$work/flips.txt" || true
refused=$(grep -c ': refused: model bytes be damaged$' "$work/flips.txt" || true)
if [[ $refused -ne ${#positions[@]} ]]; then
  grep -v ': refused: model bytes be damaged$' "$work/flips.txt" >&2
  echo "only $refused of ${#positions[@]} single-byte flips refused" >&2; exit 1
fi

# The wrong key: refused after deciphering.
if SRQIV_MODEL_KEY=0123456789abcdef "$probe" 1 0 "$work/model.kbm" >/dev/null; then
  echo "loaded with another key" >&2; exit 1
fi
echo "container built with openssl and sha256sum: loaded; ${#positions[@]} single-byte flips refused"
