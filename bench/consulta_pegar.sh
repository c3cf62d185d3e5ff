#!/usr/bin/env bash
# ConsultaPegar of page 1000 (ten rows) of the branch registry through a running
# VemoExe, against the same page and count statements run in-process through
# the connection module (bench/consulta_pegar_cmp), over a generated table of
# 10,000 and of 1,000,000 branches; reports both medians, their ratio and
# VemoExe's resident memory after the calls.
#
# Settings (environment): BUILD_DIR (default build), CALLS (300), SIZES
# ("10000 1000000").
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build}
program=$build/worker/VemoExe
cmp=$build/bench/consulta_pegar_cmp
calls=${CALLS:-300}
sizes=${SIZES:-"10000 1000000"}

need_tools curl sqlite3
need_programs "$program" "$cmp"

work=$(mktemp -d)
pid=""
trap 'stop; rm -rf "$work"' EXIT INT TERM

cp "$program" "$work/VemoExe"
cp "$top/data/Orvane.ini.sample" "$work/Orvane.ini"
for rows in $sizes; do
  bench_branch_db "$work" "$rows"
  port=$("$top/scripts/free-port")
  (cd "$work" && exec ./VemoExe "/porta:$port" /bind:127.0.0.1 /con:bench </dev/null >"$work/out.txt" 2>&1) &
  pid=$!
  wait_ready "http://127.0.0.1:$port/root/timestamp" "$work/out.txt"
  echo "$rows branches:"
  "$cmp" "$port" "$work/Orvane.conexao.ini" bench "$calls"
  printf 'VemoExe resident memory after the calls: %s kB\n' "$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"
  stop
done
