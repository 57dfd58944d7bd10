#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs
#   release  the x86_64 suite, every test; its libraries, plug-ins and tools
#            are compiled one source at a time, as a plain `cmake -B build`
#            builds them (a unity batch would hide a missing include), its
#            test programs in unity batches;
#   aarch64  under qemu: the NEON kernels against their portable twins, and
#            whole VVC streams and the engine's networks through NEON tables;
#   asan     clang with address and undefined-behaviour sanitizers: the
#            parsers', decoders', loaders' and frame road's suites again, and
#            a short libFuzzer run of each parser fuzz target (one build
#            serves both);
#   tsan     the thread-heavy areas with the thread sanitizer.
# The sanitizer stages build only the suites they run (see
# ORVIA_TEST_LABELS in CMakePresets.json). Every stage prints its build and
# test time: a cold run on two cores must stay well inside CI's limit.
# Exits non-zero when any stage fails. ORVIA_STAGES="release aarch64" picks stages.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
stages=${ORVIA_STAGES:-release aarch64 asan tsan}
start=$(date +%s)
failed=()
for preset in $stages; do
  t0=$(date +%s)
  echo "=== $preset: build"
  if ! scripts/build.sh "$preset"; then
    failed+=("$preset (build)")
    continue
  fi
  t1=$(date +%s)
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$(nproc)" || failed+=("$preset")
  echo "=== $preset: $(( $(date +%s) - t0 )) s (build $(( t1 - t0 )) s, test $(( $(date +%s) - t1 )) s)"
done
echo "=== total time $(( $(date +%s) - start )) s"
if ((${#failed[@]})); then
  echo "=== failed: ${failed[*]}"
  exit 1
fi
