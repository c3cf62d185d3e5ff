#!/usr/bin/env bash
# Load as outside callers make it, on SQLite (1,000 branches):
#   1. VemoExe, CONNECTIONS connections (default 1,000) for DURATION (60s),
#      spread over its time stamp, its node information (nCloneControl.GetInfo)
#      and a query page (VemoDMConsultaPegar, 10 branches);
#   2. Zolt, the same, over its time stamp, its information section
#      (/TnInfo/Info?infoservidor), a query page (/TVemoDMConsulta/Pegar) and a
#      forwarded process call (/TZoltDMJobs/ProcessoExecutar, DemoEco), the
#      last two run by its ZoltExe executors;
#   3. FORWARD_CONNECTIONS (64) connections of forwarded process calls
#      through Zolt to its executors.
# Each load runs ROUNDS times (2) on the same programs. A wrk per route, all at
# once, so the connections add up; each route's requests/s, latency
# percentiles and errors by kind (answers other than 2xx and 3xx, wrk's
# connect, read, write and timeout errors) are shown. Resident memory of each
# program (and of the executors together) is sampled before, every second
# during and 2 s after each round. The programs start under a soft limit of
# 1,024 descriptors, as most logins give, and must raise it themselves.
#
# Fails when a route had an error, a limit was not raised, memory grew from
# one round to the next by more than TOLERANCE_KB (2048) per process, or the
# executors are not back to idle: none in use, the pool's count equal to the
# live ZoltExe children, no more of them after a round than after the one
# before. (The pool keeps idle executors for reuse and ends them only with
# Zolt: there is no idle expiry to wait for.) No error is expected: at this
# load no stated limit refuses a call (the connection cap is three quarters
# of the raised descriptor limit; calls beyond the service slots wait).
#
# Settings (environment): BUILD_DIR (default build), DURATION (60s),
# CONNECTIONS (1000), FORWARD_CONNECTIONS (64), ROUNDS (2), LOAD_CPUS (the
# processors the programs and wrk run on, taskset's list, default 0-2; empty:
# any), TOLERANCE_KB (2048), LOADS (which of the three run, in order:
# "vemoexe zolt forwarding").
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build}
duration=${DURATION:-60s}
connections=${CONNECTIONS:-1000}
forward_connections=${FORWARD_CONNECTIONS:-64}
rounds=${ROUNDS:-2}
cpus=${LOAD_CPUS-0-2}
tolerance_kb=${TOLERANCE_KB:-2048}
phases=${LOADS:-vemoexe zolt forwarding}

need_tools wrk curl sqlite3 ps taskset python3
programs=("$build/worker/VemoExe" "$build/jobs/server/Zolt" "$build/jobs/executor/ZoltExe")
need_programs "${programs[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/vemo-load-XXXXXX")
vpid=""
zpid=""
cleanup() {
  for p in $vpid $zpid; do
    if kill -0 "$p" 2>/dev/null; then kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

bench_branch_db "$work" 1000
cp "${programs[@]}" "$work/"
printf '[Versao]\nVersao=1.0.0.0\nBuild=load\n' >"$work/Versao.ini"

pin() { if [[ -n $cpus ]]; then taskset -c "$cpus" "$@"; else "$@"; fi; }

# start <log> <program> <switches...>: the program in the work folder under a
# soft limit of 1,024 descriptors; sets `started` to its process id.
start() {
  local log=$1
  shift
  (ulimit -Sn 1024 && cd "$work" && exec taskset -c "${cpus:-0-$(($(nproc) - 1))}" "./$@" </dev/null >"$work/$log" 2>&1) &
  started=$!
}

vport=$("$top/scripts/free-port")
zport=$("$top/scripts/free-port")
range=$("$top/scripts/free-port")
start vemo.txt VemoExe "/porta:$vport" /bind:127.0.0.1 /con:bench '/nome:"Carga"' /servico
vpid=$started
start zolt.txt Zolt "/porta:$zport" /bind:127.0.0.1 /con:bench /servico "/ReservaPortaIni:$range" \
  "/ReservaPortaFim:$((range + 199))"
zpid=$started
wait_ready "http://127.0.0.1:$vport/root/timestamp" "$work/vemo.txt"
wait_ready "http://127.0.0.1:$zport/root/timestamp" "$work/zolt.txt"
curl -sf -o /dev/null "http://127.0.0.1:$vport/root/Carregar?_ANomeClient=Carga&_AIdProgresso=1"

failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

# The descriptor limit each program runs with: raised to the hard limit.
for p in "VemoExe $vpid" "Zolt $zpid"; do
  set -- $p
  read -r soft hard < <(awk '/^Max open files/ { print $4, $5 }' "/proc/$2/limits")
  echo "$1: open files limit $soft (hard $hard; started under 1024)"
  [[ $soft == "$hard" ]] || fail "$1 did not raise its descriptor limit"
done

# Request bodies, one wrk script each.
post_script() { printf 'wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n' "$2" \
  >"$work/$1.lua"; }
post_script getinfo "'[]'"
post_script filtro "'{\"Filter\":{\"CODIGOEMPRESA\":\"1\"}}'"
post_script eco "'{\"Empresa\":1,\"Texto\":\"eco de carga\"}'"
page='_AActionName=TnCadEstab&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=10'

vemo_routes=(
  "timestamp||/root/timestamp"
  "GetInfo|getinfo|/root/nCloneControl.GetInfo"
  "query page|filtro|/root/VemoDMConsultaPegar?$page"
)
zolt_routes=(
  "timestamp||/root/timestamp"
  "Info?infoservidor||/TnInfo/Info?infoservidor"
  "query page|filtro|/TVemoDMConsulta/Pegar?$page"
  "forwarded DemoEco|eco|/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoEco"
)
forward_routes=("forwarded DemoEco|eco|/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoEco")

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# (ps fails when it finds none.)
executor_pids() { { ps --ppid "$zpid" -o pid=,stat=,comm= || true; } | awk '$2 !~ /^Z/ && $3 == "ZoltExe" { print $1 }'; }
executors_rss_kb() {
  local pids
  pids=$(executor_pids | paste -sd,)
  if [[ -z $pids ]]; then echo 0; else { ps -o rss= -p "$pids" || true; } | awk '{ s += $1 } END { print s + 0 }'; fi
}
pool_count() { curl -sf "http://127.0.0.1:$zport/TZoltDMJobs/TestarConexao" | sed -n 's/.*"Count":"\{0,1\}\([0-9]*\).*/\1/p'; }
# Calls in progress on Zolt: its active requests, less this one.
active_requests() {
  curl -sf "http://127.0.0.1:$zport/TnInfo/Info?requestsativas" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin).get("RequestsAtivas", [])))'
}

# sample <file>: every second, "vemo zolt executors count" until killed.
sample() {
  while :; do
    echo "$(rss_kb "$vpid") $(rss_kb "$zpid") $(executors_rss_kb) $(executor_pids | wc -l)" >>"$1"
    sleep 1
  done
}

# load <name> <port> <connections> <routes...>: a wrk per route at once,
# the connections shared out evenly; prints a line per route.
load() {
  local name=$1 port=$2 conns=$3
  shift 3
  local n=$# i=0 route label script path per out
  local wrk_pids=()
  for route in "$@"; do
    IFS='|' read -r label script path <<<"$route"
    per=$((conns / n + (i < conns % n ? 1 : 0)))
    out="$work/wrk.$i.out"
    pin wrk -t1 -c"$per" -d"$duration" --timeout 10s --latency ${script:+-s "$work/$script.lua"} \
      "http://127.0.0.1:$port$path" >"$out" 2>&1 &
    wrk_pids+=($!)
    i=$((i + 1))
  done
  for p in "${wrk_pids[@]}"; do wait "$p" || true; done
  i=0
  for route in "$@"; do
    IFS='|' read -r label script path <<<"$route"
    per=$((conns / n + (i < conns % n ? 1 : 0)))
    out="$work/wrk.$i.out"
    local line
    line=$(awk -v n="$name $label" -v c="$per" '
      /^Requests\/sec:/ { r = $2 } $1 == "50%" { p50 = $2 } $1 == "90%" { p90 = $2 } $1 == "99%" { p99 = $2 }
      /Non-2xx/ { bad = $NF } /Socket errors:/ { gsub(",", ""); ce = $4; re = $6; we = $8; te = $10 }
      /requests in/ { total = $1 }
      END { printf "%s, %d connections: %d requests, %s requests/s, p50 %s, p90 %s, p99 %s; errors: non-2xx %d, connect %d, read %d, write %d, timeout %d\n",
              n, c, total, r, p50, p90, p99, bad, ce, re, we, te }' "$out")
    echo "  $line"
    if [[ $line != *"non-2xx 0, connect 0, read 0, write 0, timeout 0" ]] || [[ $line == *": 0 requests"* ]]; then
      fail "$name $label: errors (wrk output below)"
      cat "$out" >&2
    fi
    i=$((i + 1))
  done
}

# phase <title> <port> <connections> <routes...>: ROUNDS loads, each with the
# memory before, the peak during and after; then the flat and idle checks.
phase() {
  local title=$1 port=$2 conns=$3
  shift 3
  local r samples before after peak_v peak_z peak_e peak_n count live active
  local prev_v="" prev_z="" prev_e="" prev_n=""
  echo "$title: $conns connections, $duration, $rounds rounds"
  for r in $(seq "$rounds"); do
    before="$(rss_kb "$vpid") $(rss_kb "$zpid") $(executors_rss_kb) $(executor_pids | wc -l)"
    samples="$work/samples.$r"
    : >"$samples"
    sample "$samples" &
    local sampler=$!
    load "$title" "$port" "$conns" "$@"
    kill "$sampler"
    wait "$sampler" 2>/dev/null || true
    sleep 2  # freed memory goes back once the last connection has been closed for a second
    after="$(rss_kb "$vpid") $(rss_kb "$zpid") $(executors_rss_kb) $(executor_pids | wc -l)"
    read -r peak_v peak_z peak_e peak_n < <(awk '{ for (i = 1; i <= 4; i++) if ($i > m[i]) m[i] = $i }
      END { print m[1] + 0, m[2] + 0, m[3] + 0, m[4] + 0 }' "$samples")
    read -r bv bz be bn <<<"$before"
    read -r av az ae an <<<"$after"
    count=$(pool_count)
    active=$(active_requests)
    printf '  round %d: resident kB before / peak / after: VemoExe %s / %s / %s, Zolt %s / %s / %s, executors %s / %s / %s; executors %s / %s / %s (pool count %s, calls in progress %s)\n' \
      "$r" "$bv" "$peak_v" "$av" "$bz" "$peak_z" "$az" "$be" "$peak_e" "$ae" "$bn" "$peak_n" "$an" "$count" "$active"
    [[ $count == "$an" ]] || fail "$title round $r: pool count $count but $an executor processes"
    [[ $active == 0 ]] || fail "$title round $r: $active calls still in progress"
    if [[ -n $prev_v ]]; then
      ((av <= prev_v + tolerance_kb)) || fail "$title: VemoExe grew from $prev_v to $av kB"
      ((az <= prev_z + tolerance_kb)) || fail "$title: Zolt grew from $prev_z to $az kB"
      ((an <= prev_n)) || fail "$title: executors grew from $prev_n to $an"
      ((ae <= prev_e + tolerance_kb * (an > 0 ? an : 1))) || fail "$title: executors grew from $prev_e to $ae kB"
    fi
    prev_v=$av prev_z=$az prev_e=$ae prev_n=$an
  done
}

echo "load: VemoExe on 127.0.0.1:$vport, Zolt on 127.0.0.1:$zport (executor ports $range..$((range + 199)));" \
  "programs and wrk on processors ${cpus:-all}" >&2
for p in $phases; do
  case $p in
    vemoexe) phase "VemoExe" "$vport" "$connections" "${vemo_routes[@]}" ;;
    zolt) phase "Zolt" "$zport" "$connections" "${zolt_routes[@]}" ;;
    forwarding) phase "Zolt forwarding" "$zport" "$forward_connections" "${forward_routes[@]}" ;;
    *) fail "unknown load $p" ;;
  esac
done

for p in "VemoExe $vpid" "Zolt $zpid"; do
  set -- $p
  kill -0 "$2" 2>/dev/null || fail "$1 ended during the load"
done
if ((failed)); then
  echo "--- Zolt's output (last lines)" >&2
  tail -20 "$work/zolt.txt" >&2
  exit 1
fi
echo "load: no errors; memory flat; executors idle"
