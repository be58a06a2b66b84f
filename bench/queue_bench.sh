#!/usr/bin/env bash
# Runs the queue benchmarks (bench/queue_bench.cpp) in a namespace lab and
# prints, per benchmark and counter, the median over the rounds with min and
# max. Run as root, by hand; not part of the test command.
#
#   bench/queue_bench.sh [build-dir]        (default: build)
#
# BENCH_ROUNDS, BENCH_SECONDS, BENCH_CONCURRENCY, BENCH_SYNS and
# BENCH_MAIL_FROMS are passed through (see queue_bench.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "queue_bench: run as root (network namespaces and netfilter queues need it)" >&2
  exit 1
fi
build=${1:-build}
if [ ! -d "$build" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSTWICK_BENCH=ON >/dev/null
fi
cmake --build "$build" --target queue_bench minimal_nfqueue postwick >/dev/null

out=$(mktemp /tmp/queue-bench-XXXXXX.json)
trap 'rm -f "$out"' EXIT
"$build/bench/queue_bench" --benchmark_out="$out" --benchmark_out_format=json

python3 - "$out" <<'PY'
import json, re, statistics, sys
from collections import OrderedDict

runs = json.load(open(sys.argv[1]))["benchmarks"]
fixed = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
         "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index",
         "error_occurred", "error_message", "aggregate_name", "aggregate_unit"}
groups = OrderedDict()
for r in runs:
    if r.get("error_occurred"):
        print(f"{r['name']}: error: {r.get('error_message', '')}")
        continue
    name = re.sub(r"/round:\d+.*$", "", r["name"])
    for k, v in r.items():
        if k not in fixed and isinstance(v, (int, float)):
            groups.setdefault(name, OrderedDict()).setdefault(k, []).append(v)

print()
print(f"{'benchmark':<30} {'counter':<20} {'median':>12} {'min':>12} {'max':>12} rounds")
for name, counters in groups.items():
    for k, vals in counters.items():
        print(f"{name:<30} {k:<20} {statistics.median(vals):>12.2f} {min(vals):>12.2f} {max(vals):>12.2f} {len(vals)}")
PY
