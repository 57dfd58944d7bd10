#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs the x86_64 suite
# and the aarch64 NEON suite under qemu. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
start=$(date +%s)
status=0
for preset in release aarch64; do
  echo "=== $preset: build"
  scripts/build.sh "$preset"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$(nproc)" || status=1
done
echo "=== total time $(( $(date +%s) - start )) s"
exit $status
