#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: a plain build, then
# the whole suite again under ASan+UBSan and under TSan (any report fails),
# then each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
suite() {
  local dir=$1; shift
  echo "=== $dir"
  scripts/build.sh "$dir" "$@"
  # A tree configured without tests (the demo's) must not pass quietly.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" --timeout 600
}
# Every option is given explicitly: a tree that another script configured
# (demo.sh turns the tests off in build/) is set back to what this run needs.
suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DVEXO_SANITIZE= \
  -DVEXO_BUILD_BENCH=ON
suite build-asan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DVEXO_SANITIZE=address \
  -DVEXO_BUILD_BENCH=OFF
suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DVEXO_SANITIZE=thread \
  -DVEXO_BUILD_BENCH=OFF
if [ -x fuzz/run ]; then
  fuzz/run --seconds "${VEXO_FUZZ_SECONDS:-60}"
fi
echo "all suites passed"
