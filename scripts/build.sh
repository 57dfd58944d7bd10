#!/usr/bin/env bash
# scripts/build.sh <preset>: configure and build one preset.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
preset=${1:-release}
# Let ccache share results between checkouts in different folders (CI builds
# a fresh clone elsewhere).
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
# Depend mode takes a result's inputs from the compiler's own dependency file
# (Ninja asks for one) instead of running the preprocessor once more: on an
# empty cache, as on a new CI machine, a miss then costs nothing extra.
export CCACHE_DEPEND=${CCACHE_DEPEND:-true}
# Test programs include GoogleTest's precompiled headers: ccache caches such
# sources only when told that the header's macros and time stamps may be
# taken from the precompiled file it hashes.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
# The five presets' objects take about 5 GB; a smaller cache evicts one
# preset's objects while building the next, and the next run misses them.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-15G}
# A configured tree configures itself again when a CMakeLists.txt or a
# module it read changes; running the preset again (seconds) is only needed
# for a new tree or changed presets.
dir=build/$preset
if [[ ! -f $dir/build.ninja || ! -f $dir/CMakeCache.txt || CMakePresets.json -nt $dir/CMakeCache.txt ]]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build --preset "$preset" -j "$(nproc)"
