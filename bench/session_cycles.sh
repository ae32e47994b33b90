#!/usr/bin/env bash
# Opens and closes 1000 sessions against the local test warehouse (then drops
# 100 unclosed), and compares the process's threads, file descriptors and
# resident memory before and after. Fails when any of them grew beyond its
# tolerance. Usage: bench/session_cycles.sh [build-dir] (after dev/test).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
QUARN_SESSION_CYCLES=${QUARN_SESSION_CYCLES:-1000} \
  "$build/tests/quarn_unit_tests" \
  --gtest_filter='SessionTest.OpenCloseCyclesReturnToTheStartingLevel'
