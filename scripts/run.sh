#!/usr/bin/env bash
# The main job: build the release configuration and load every plug-in built so
# far into the host tool, the way the player loads them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
scripts/build.sh release
host=build/release/bin/orvia-host
if [[ ! -x $host ]]; then
  echo "run: the host tool is not built yet" >&2
  exit 1
fi
exec "$host" list build/release/lib/liborvia_plugin_*.so
