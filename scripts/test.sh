#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs
#   release  the x86_64 suite, every test;
#   aarch64  the NEON kernels against their portable twins, under qemu;
#   asan     every test again with address and undefined-behaviour sanitizers;
#   tsan     the thread-heavy areas with the thread sanitizer;
#   fuzz     a short run of each parser fuzz target (clang, libFuzzer).
# Exits non-zero when any stage fails. ORVIA_STAGES="release aarch64" picks stages.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
stages=${ORVIA_STAGES:-release aarch64 asan tsan fuzz}
start=$(date +%s)
failed=()
for preset in $stages; do
  t0=$(date +%s)
  echo "=== $preset: build"
  if ! scripts/build.sh "$preset"; then
    failed+=("$preset (build)")
    continue
  fi
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$(nproc)" || failed+=("$preset")
  echo "=== $preset: $(( $(date +%s) - t0 )) s"
done
echo "=== total time $(( $(date +%s) - start )) s"
if ((${#failed[@]})); then
  echo "=== failed: ${failed[*]}"
  exit 1
fi
