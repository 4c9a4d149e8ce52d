#!/usr/bin/env bash
# Runs each fuzz target for SECONDS seconds, starting from the seed corpus and
# the regression inputs (each is replayed first), and fails on the first crash,
# leak, sanitizer report, timeout or out-of-memory.
#   run_fuzzers.sh BUILD_DIR SECONDS [TARGET...]
# New corpus entries and crash artifacts go to BUILD_DIR/fuzz-work, so the
# checked-in corpus stays as it is.
set -euo pipefail
build=$1
seconds=$2
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json model)
here=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz-work
mkdir -p "$work/artifacts"
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  echo "== ${target}_fuzzer for ${seconds}s"
  "$build/core/fuzz/${target}_fuzzer" \
    -max_total_time="$seconds" -print_final_stats=1 \
    -dict="$here/model.dict" -max_len=16384 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/$target-" \
    "$work/$target" "$here/corpus/$target" "$here/regressions/$target"
done
