#!/usr/bin/env bash
# Time from a node's CloneStart to the clone listening, median of RUNS starts
# (default 20): a VemoExe node on a free loopback port with a one-port
# reservation; each clone is then checked to answer /root/timestamp and ended
# before the next start. The call and the polls use bash's /dev/tcp, so no
# process start of a client counts in the figure.
#
# Settings (environment): BUILD_DIR (default build), RUNS (20).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build}
runs=${RUNS:-20}
program=$build/worker/VemoExe
need_programs "$program"
command -v curl >/dev/null || { echo "missing: curl" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pkill -KILL -f "$work/VemoExe" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cp "$program" "$work/VemoExe"
port=$("$top/scripts/free-port")
clone_port=$("$top/scripts/free-port")
(cd "$work" && exec ./VemoExe "/porta:$port" "/ReservaPortaIni:$clone_port" "/ReservaPortaFim:$clone_port" \
  /bind:127.0.0.1 /servico </dev/null >"$work/out.txt" 2>&1) &
pid=$!
wait_ready "http://127.0.0.1:$port/root/timestamp" "$work/out.txt"

session=$(printf '{"Conexao":"bench","Usuario":"","Senha":""}' | base64 -w0)
connection=$(printf '{"Driver":"sqlite","Arquivo":"bench.db","Criar":"1"}' | base64 -w0)
times=()
for i in $(seq "$runs"); do
  body="[\"bench_$i\",\"$session\",\"$connection\"]"
  start=$(date +%s%N)
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'POST /root/nCloneControl.CloneStart HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "${#body}" "$body" >&3
  answer=$(cat <&3)
  exec 3>&-
  [[ $answer == *"\"Porta\":$clone_port"* ]] || { echo "CloneStart failed: $answer" >&2; cat "$work/out.txt" >&2; exit 1; }
  until (exec 4<>"/dev/tcp/127.0.0.1/$clone_port") 2>/dev/null; do :; done
  times+=($((($(date +%s%N) - start) / 1000)))
  curl -sf -o /dev/null "http://127.0.0.1:$clone_port/root/timestamp" || { echo "the clone does not answer" >&2; exit 1; }
  curl -s -o /dev/null -X POST -d "[\"bench_$i\"]" "http://127.0.0.1:$port/root/nCloneControl.CloneFinalize"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
printf 'CloneStart to the clone listening: median %.1f ms over %d starts (min %.1f, max %.1f)\n' \
  "$(echo "$median / 1000" | bc -l)" "$runs" \
  "$(printf '%s\n' "${times[@]}" | sort -n | head -1 | awk '{ print $1 / 1000 }')" \
  "$(printf '%s\n' "${times[@]}" | sort -n | tail -1 | awk '{ print $1 / 1000 }')"
