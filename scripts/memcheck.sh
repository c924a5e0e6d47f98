#!/usr/bin/env bash
# Runs the integration tests under valgrind memcheck: no error and no
# definite leak may show. Timing-bound cases may fail under valgrind's
# slowdown; those are reported apart from memcheck's findings.
#
#   scripts/memcheck.sh [--all] [--build DIR] [TEST...]
#     default: integration_end_to_end_test and integration_gateway_lifecycle_test
#     --all    every integration test executable
#     TEST     executables of DIR/bin to run instead
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-memcheck
all=0
tests=()
while [ $# -gt 0 ]; do
  case $1 in
    --all) all=1; shift ;;
    --build) dir=$2; shift 2 ;;
    *) tests+=("$1"); shift ;;
  esac
done
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/setup.sh)" >&2; exit 2; }
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_BUILD_BENCH=OFF >/dev/null
if [ ${#tests[@]} -eq 0 ]; then
  if [ $all -eq 1 ]; then
    ninja -C "$dir" >/dev/null
    for t in "$dir"/bin/integration_*_test; do tests+=("$(basename "$t")"); done
  else
    tests=(integration_end_to_end_test integration_gateway_lifecycle_test)
  fi
fi
ninja -C "$dir" "${tests[@]}" >/dev/null
status=0
for t in "${tests[@]}"; do
  log=$(mktemp)
  set +e
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --suppressions=scripts/memcheck.supp \
    --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes \
    --child-silent-after-fork=yes --num-callers=30 \
    "$dir/bin/$t" >"$log" 2>&1
  rc=$?
  set -e
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -1)
  definite=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tail -1)
  summary=$(grep -E '^\[  (PASSED|FAILED) ' "$log" | tr '\n' ' ')
  echo "memcheck $t: errors ${errors:-?}, definitely lost ${definite:-0} bytes; tests: ${summary:-?}"
  if [ $rc -eq 99 ]; then
    status=1
    grep -E '^==[0-9]+== ' "$log" | head -80
  elif [ $rc -ne 0 ]; then
    echo "  (test failures under valgrind; see below)"
    grep -E 'Failure|FAILED' "$log" | head -20
  fi
  rm -f "$log"
done
exit $status
