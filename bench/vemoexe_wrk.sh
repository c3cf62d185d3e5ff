#!/usr/bin/env bash
# Load on a running VemoExe: the interface Echo (POST /root/ServicoModulo.Echo,
# served one call at a time on the main thread), the method echo
# (GET /root/VemoDmDadosGeraisEcho, on the HTTP threads under the container
# lock) and, as the reference, the plain REST route GET /root/timestamp, each
# with wrk on one connection and on CONNECTIONS connections; prints requests/s,
# the median and 99th-percentile latency and the CPU time VemoExe spent per
# request (user and system, all its threads, read from /proc before and after).
#
# Settings (environment): BUILD_DIR (default build), DURATION (10s),
# CONNECTIONS (64), WRK_THREADS (min(cores, 4)).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build}
program=$build/worker/VemoExe
cores=$(nproc)
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-$((cores < 4 ? cores : 4))}

need_tools wrk curl
need_programs "$program"

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# VemoExe in a program folder of its own (its log goes to <folder>/temp).
cp "$program" "$work/VemoExe"
port=$("$top/scripts/free-port")
(cd "$work" && exec ./VemoExe "/porta:$port" /bind:127.0.0.1 </dev/null >"$work/out.txt" 2>&1) &
pid=$!
wait_ready "http://127.0.0.1:$port/root/timestamp" "$work/out.txt"

cat >"$work/echo.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '["ola"]'
wrk.headers["Content-Type"] = "application/json"
LUA

clock_ticks=$(getconf CLK_TCK)
# CPU time (user and system, in clock ticks) VemoExe has used.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }

# load <name> <connections> <wrk args...>
# Prints "<name>, <n> connection(s): <requests/s> requests/s, p50 <latency>,
# p99 <latency>, CPU <µs> per request".
load() {
  local name=$1 conns=$2
  shift 2
  local threads=$((conns < wrk_threads ? conns : wrk_threads)) before after
  before=$(cpu_ticks)
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" >"$work/wrk.out"
  after=$(cpu_ticks)
  local errors
  errors=$(awk '/Non-2xx/ { print $NF }' "$work/wrk.out")
  [[ -z $errors ]] || { cat "$work/wrk.out" >&2; echo "$name: $errors answers were not 2xx" >&2; exit 1; }
  awk -v n="$name" -v c="$conns" -v ticks=$((after - before)) -v hz="$clock_ticks" '
    /requests in/ { requests = $1 } /^Requests\/sec:/ { r = $2 } $1 == "50%" { m = $2 } $1 == "99%" { p = $2 }
    END { printf "%s, %s connection(s): %s requests/s, p50 %s, p99 %s, CPU %.1f µs per request\n", n, c, r, m, p,
            (requests > 0 ? ticks / hz * 1e6 / requests : 0) }' "$work/wrk.out"
}

echo "wrk: up to $wrk_threads threads, 1 and $connections connections, $duration each; VemoExe on 127.0.0.1:$port" >&2
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
rss_before=$(rss_kb)
for conns in 1 "$connections"; do
  load "interface Echo (main thread)" "$conns" -s "$work/echo.lua" "http://127.0.0.1:$port/root/ServicoModulo.Echo"
  load "method echo (container lock)" "$conns" "http://127.0.0.1:$port/root/VemoDmDadosGeraisEcho?ola"
  load "timestamp (REST route)" "$conns" "http://127.0.0.1:$port/root/timestamp"
done
sleep 1.5  # freed memory goes back once the last connection has been closed for a second
printf 'VemoExe resident memory: %s kB before the load, %s kB after it\n' "$rss_before" "$(rss_kb)"
