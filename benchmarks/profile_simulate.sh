#!/usr/bin/env bash
# Where the time of one whole engine simulate goes: perf's flat profile (self
# time per function) of the engine benchmarks of simulate_generated_bench, for
# each model and method named. Needs perf (Debian: linux-perf) and a built
# build/release tree.
#
# Usage: benchmarks/profile_simulate.sh [model/method ...]
#        (default: every benchmark model with rk4 and midpoint, rk45 for vdp_stiff)
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/release/core/simulate_generated_bench
top=${TOP:-12}
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  cases=(duffing/rk4 duffing/midpoint chain40/rk4 chain40/midpoint clipper/rk4 clipper/midpoint
         vdp_stiff/rk45 vdp_stiff/midpoint pendulum_chain/rk4 pendulum_chain/midpoint)
fi
data=$(mktemp)
trap 'rm -f "$data"' EXIT
for c in "${cases[@]}"; do
  echo "== simulate/$c/engine"
  perf record -q -o "$data" -- "$bench" --benchmark_filter="^simulate/$c/engine\$" \
    --benchmark_min_time=0.5 >/dev/null 2>&1
  # head closes the pipe early; that is not a failure.
  perf report -i "$data" --stdio --no-children -F overhead,sym 2>/dev/null |
    grep -E '^ +[0-9]' | sed -E 's/ +$//; s/\{lambda\(void\*, double, std::span<double, [0-9]+ul>\)#1\}::_FUN/{lambda}/' |
    head -n "$top" || true
done
