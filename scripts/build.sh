#!/usr/bin/env bash
# scripts/build.sh <preset>: configure and build one preset.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
preset=${1:-release}
# Let ccache share results between checkouts in different folders (CI builds
# a fresh clone elsewhere).
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
