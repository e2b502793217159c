#!/usr/bin/env bash
# CI's Release stage, after the tests (.ci/run):
#   1. a Release build of everything (programs, tests, benchmarks) with warnings as errors,
#      so code that only -O3 warns about cannot land; nothing is compiled again when
#      KAVAR_RELEASE_BUILD_DIR names the Release build whose tests CI has just run;
#   2. every benchmark in its quick mode, in that same build (scripts/bench-smoke.sh);
#   3. as root, the Debian package built from that build's programs and proven on this
#      machine (scripts/package-test.sh); skipped, with a line saying so, otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KAVAR_RELEASE_BUILD_DIR:-build-ci-release}
started=$SECONDS
took() { echo "ci-release: $1 took $((SECONDS - $2)) s"; }

t=$SECONDS
KAVAR_BUILD_DIR=$build scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DKAVAR_BUILD_BENCH=ON \
  -DKAVAR_BUILD_TESTS=ON -DKAVAR_WERROR=ON
took "the Release build" $t

t=$SECONDS
KAVAR_BENCH_BUILD_DIR=$build scripts/bench-smoke.sh
took "the benchmarks' quick runs" $t

t=$SECONDS
if [ "$(id -u)" -eq 0 ]; then
  scripts/package-test.sh --change-this-machine --bin "$build/bin"
  took "the package test" $t
else
  echo "ci-release: the package test needs root; skipped"
fi
took "the Release stage" $started
