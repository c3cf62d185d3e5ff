#!/usr/bin/env bash
# Requests per second of our REST server against nginx on the same route.
#
# Both serve GET /root/timestamp on 127.0.0.1: ours its time stamp, nginx a
# constant text of the same length. wrk loads each in turn; the script prints
# both rates and their ratio, and stops both servers on every way out.
#
# Settings (environment): BUILD_DIR (default build), DURATION (10s),
# CONNECTIONS (64), WRK_THREADS (min(cores, 4)), SERVER_THREADS (cores),
# ROUTE (/root/timestamp).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
server_bin=$build/bench/rest_bench_server
cores=$(nproc)
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-$((cores < 4 ? cores : 4))}
server_threads=${SERVER_THREADS:-$cores}
route=${ROUTE:-/root/timestamp}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup installs it)" >&2; exit 1; }
done
[[ -x $server_bin ]] || { echo "missing: $server_bin (build first)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Waits until `url` answers 200, at most ~10 s.
wait_ready() {
  local url=$1
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$url" && return 0
    sleep 0.1
  done
  echo "not answering: $url" >&2
  return 1
}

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
rate() {
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" "$1" | tee "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out"
}
# Resident memory of our server, in kB.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
rest_pid=${pids[0]}
echo "wrk: $wrk_threads threads, $connections connections, $duration; servers: $server_threads threads / $cores nginx workers; body $length bytes" >&2
rss_before=$(rss_kb "$rest_pid")
rest_rate=$(rate "http://127.0.0.1:$rest_port$route")
sleep 1.5  # freed memory goes back once the last connection has been closed for a second
rss_after=$(rss_kb "$rest_pid")
nginx_rate=$(rate "http://127.0.0.1:$nginx_port$route")

printf 'rest_bench_server: %s requests/s\n' "$rest_rate"
printf 'nginx:             %s requests/s\n' "$nginx_rate"
awk -v a="$rest_rate" -v b="$nginx_rate" 'BEGIN { if (b > 0) printf "ratio rest/nginx: %.2f\n", a / b }'
printf 'rest_bench_server resident memory: %s kB before the load, %s kB after it\n' "$rss_before" "$rss_after"
