#!/usr/bin/env bash
# Operations per second of the Redis store through its pool against
# redis-benchmark's GET and SET, on the same throw-away server in the same run.
#
# Both use THREADS clients (16) without pipelining, random keys among 100000 and
# the same stored size (the store keeps values as Base64: VALUE_BYTES of value,
# redis-benchmark the Base64 length). Three runs alternate; the script prints the
# median rates and ratios. Target: the store at 0.7x redis-benchmark or better.
#
# Settings (environment): BUILD_DIR (default build), THREADS (16),
# REQUESTS (200000), VALUE_BYTES (48), RUNS (3).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build}
load_bin=$build/bench/redis_store_load
threads=${THREADS:-16}
requests=${REQUESTS:-200000}
value_bytes=${VALUE_BYTES:-48}
runs=${RUNS:-3}
stored_bytes=$(( (value_bytes + 2) / 3 * 4 ))

need_tools redis-server redis-benchmark
need_programs "$load_bin"

eval "$("$top/scripts/redis-test-server" start)" >/dev/null
trap '"$top/scripts/redis-test-server" stop "$VEMO_TEST_REDIS_DIR"' EXIT
trap 'exit 130' INT TERM
host=$VEMO_TEST_REDIS_HOST port=$VEMO_TEST_REDIS_PORT

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

store_set=() store_get=() ref_set=() ref_get=()
for run in $(seq "$runs"); do
  out=$("$load_bin" "$host" "$port" "$threads" "$requests" "$value_bytes")
  store_set+=("$(awk '$1=="SET"{print $2}' <<<"$out")")
  store_get+=("$(awk '$1=="GET"{print $2}' <<<"$out")")
  csv=$(redis-benchmark -h "$host" -p "$port" -c "$threads" -n "$requests" -r 100000 -d "$stored_bytes" \
        -t set,get --csv 2>/dev/null)
  ref_set+=("$(awk -F'"' '$2=="SET"{print $4}' <<<"$csv")")
  ref_get+=("$(awk -F'"' '$2=="GET"{print $4}' <<<"$csv")")
  echo "run $run: store SET ${store_set[-1]} GET ${store_get[-1]}; redis-benchmark SET ${ref_set[-1]} GET ${ref_get[-1]}"
done

for op in SET GET; do
  if [[ $op == SET ]]; then s=("${store_set[@]}") r=("${ref_set[@]}"); else s=("${store_get[@]}") r=("${ref_get[@]}"); fi
  ms=$(printf '%s\n' "${s[@]}" | median)
  mr=$(printf '%s\n' "${r[@]}" | median)
  ratios=()
  for i in "${!s[@]}"; do ratios+=("$(awk -v a="${s[$i]}" -v b="${r[$i]}" 'BEGIN {printf "%.2f", a / b}')"); done
  mratio=$(printf '%s\n' "${ratios[@]}" | median)
  printf '%s, %d threads: store %.0f ops/s, redis-benchmark %.0f ops/s, ratio %sx (target >= 0.7x)\n' \
    "$op" "$threads" "$ms" "$mr" "$mratio"
done
