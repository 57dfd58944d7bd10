#!/usr/bin/env bash
# The main job: build the release configuration, load every plug-in built so
# far into the host tool the way the player loads them, then push the built-in
# test card through the "sr" filter as a texture frame and write the result,
# upscaled through the engine's NNAPI-accelerator road.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
scripts/build.sh release
host=build/release/bin/orvia-host
if [[ ! -x $host ]]; then
  echo "run: the host tool is not built yet" >&2
  exit 1
fi
"$host" list build/release/lib/liborvia_plugin_*.so
# Configure the device substitutes as a phone whose NNAPI accelerator the
# engine accepts, so the picture is really upscaled.
source tools/orvia-host/devices/mediatek_nnapi.sh
exec "$host" sr -o build/release/sr_output.png
