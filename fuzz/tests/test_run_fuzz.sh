#!/usr/bin/env bash
# Tests the fuzz runner on a build directory holding a sound program and one with undefined
# behaviour: the run must fail, name the broken program, show its sanitizer report and the
# input that caused it, and still report the sound program as passed.
# usage: test_run_fuzz.sh RUN_FUZZ RUNNER_BUILD_DIR
set -uo pipefail
run_fuzz=$1
dir=$2
out=$(FUZZ_JOBS=2 "$run_fuzz" "$dir" 3 2>&1)
rc=$?
echo "$out"
fail() {
  echo "test_run_fuzz: $1" >&2
  exit 1
}
[ "$rc" -ne 0 ] || fail "the run passed although a program has undefined behaviour"
grep -q '^== fuzz runner_undefined FAILED' <<<"$out" || fail "the broken program is not named"
grep -q 'runtime error: signed integer overflow' <<<"$out" || fail "the UBSan report is not shown"
grep -q '^-- input runner_undefined-crash-' <<<"$out" || fail "the failing input is not shown"
grep -q '^== fuzz runner_sound ok' <<<"$out" || fail "the sound program is not reported as passed"
echo "test_run_fuzz: ok"
