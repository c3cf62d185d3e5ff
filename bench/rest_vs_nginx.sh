#!/usr/bin/env bash
# Requests per second of our REST server against nginx on the same route.
#
# Both serve GET /root/timestamp on 127.0.0.1: ours its time stamp, nginx a
# constant text of the same length. wrk loads each in turn, three times
# alternating, first over one connection (one wrk thread: one client's round
# trip), then over CONNECTIONS; the script prints the median rates, the median
# ratio of each load and the median CPU time each server spent per request
# (steadier than the rates on a machine whose speed drifts: both servers share
# the cores with wrk), and stops both servers on every way out.
#
# Settings (environment): BUILD_DIR (default build), DURATION (10s),
# CONNECTIONS (64), WRK_THREADS (min(cores, 4)), SERVER_THREADS (cores),
# ROUTE (/root/timestamp), RUNS (3).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build}
server_bin=$build/bench/rest_bench_server
cores=$(nproc)
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-$((cores < 4 ? cores : 4))}
server_threads=${SERVER_THREADS:-$cores}
route=${ROUTE:-/root/timestamp}
runs=${RUNS:-3}

need_tools wrk nginx curl
need_programs "$server_bin"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A loopback port nothing listens on.
free_port() { "$top/scripts/free-port"; }

# --- our server (port 0: it picks a free one and says which)
"$server_bin" 0 "$server_threads" >"$work/rest.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening on' "$work/rest.out" 2>/dev/null && break
  sleep 0.1
done
rest_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/rest.out")
[[ -n $rest_port ]] || { echo "REST server did not start:" >&2; cat "$work/rest.out" >&2; exit 1; }
wait_ready "http://127.0.0.1:$rest_port$route"

# --- nginx answering a constant of the same length
length=$(curl -s "http://127.0.0.1:$rest_port$route" | wc -c)
constant=$(head -c "$length" /dev/zero | tr '\0' '7')
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $cores;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = $route {
      default_type "text/plain; charset=UTF-8";
      return 200 "$constant";
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)
wait_ready "http://127.0.0.1:$nginx_port$route"

# --- load
clock_ticks=$(getconf CLK_TCK)
# CPU time (user and system, in clock ticks) the processes `$@` have used.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
# Loads `url` and prints "<requests/s> <server CPU µs per request>" for the
# server processes `$@`.
rate() {
  local threads=$1 conns=$2 url=$3
  shift 3
  local before after
  before=$(cpu_ticks "$@")
  wrk -t"$threads" -c"$conns" -d"$duration" "$url" | tee "$work/wrk.out" >&2
  after=$(cpu_ticks "$@")
  awk -v ticks=$((after - before)) -v hz="$clock_ticks" '
    /requests in/ { requests = $1 }
    /^Requests\/sec:/ { rate = $2 }
    END { printf "%s %.2f\n", rate, (requests > 0 ? ticks / hz * 1e6 / requests : 0) }' "$work/wrk.out"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Resident memory of our server, in kB.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
rest_pid=${pids[0]}
nginx_workers=($(pgrep -P "${pids[1]}"))
rss_before=$(rss_kb "$rest_pid")

# Runs both servers `runs` times in turn under one load; prints the line of
# its medians.
compare() {
  local label=$1 threads=$2 conns=$3 rest_rates=() nginx_rates=() ratios=() rest_cpu=() nginx_cpu=() r n
  echo "wrk: $threads threads, $conns connections, $duration x $runs; servers: $server_threads threads / $cores nginx workers; body $length bytes" >&2
  for _ in $(seq "$runs"); do
    read -r r c < <(rate "$threads" "$conns" "http://127.0.0.1:$rest_port$route" "$rest_pid")
    rest_rates+=("$r")
    rest_cpu+=("$c")
    read -r n c < <(rate "$threads" "$conns" "http://127.0.0.1:$nginx_port$route" "${nginx_workers[@]}")
    nginx_rates+=("$n")
    nginx_cpu+=("$c")
    ratios+=("$(awk -v a="$r" -v b="$n" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  done
  printf '%-16s rest_bench_server %s requests/s, nginx %s requests/s (medians); ratio rest/nginx %.2f (median of %s); CPU per request %s µs vs %s µs\n' \
    "$label:" "$(median "${rest_rates[@]}")" "$(median "${nginx_rates[@]}")" "$(median "${ratios[@]}")" \
    "$(IFS=' '; echo "${ratios[*]}")" "$(median "${rest_cpu[@]}")" "$(median "${nginx_cpu[@]}")"
}

single=$(compare "1 connection" 1 1)
many=$(compare "$connections connections" "$wrk_threads" "$connections")
sleep 1.5  # freed memory goes back once the last connection has been closed for a second
rss_after=$(rss_kb "$rest_pid")

echo "$single"
echo "$many"
printf 'rest_bench_server resident memory: %s kB before the load, %s kB after it\n' "$rss_before" "$rss_after"
