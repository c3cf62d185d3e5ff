#!/usr/bin/env bash
# A query page that asks for the whole result (_AiDisplayLength=0) of the
# branch registry through a running VemoExe, over generated tables of 30,000
# and of 300,000 branches: VemoExe's peak resident memory (VmHWM) after
# loading and after the call, and the answer (its size, its rows or its
# "Erro"). Each table runs twice: with the row bound of one answer
# ([Orvane] LimiteRegistrosConsulta of Orvane.ini, default 10,000), where the
# peak must not grow with the table, and with the bound raised past the table,
# which shows what an unbounded page would cost. The bounded run also asks
# for one page of exactly the bound's rows, the largest answer it gives.
#
# Settings (environment): BUILD_DIR (default build), SIZES ("30000 300000").
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build}
program=$build/worker/VemoExe
sizes=${SIZES:-"30000 300000"}
bound=10000

need_tools curl sqlite3
need_programs "$program"

work=$(mktemp -d)
pid=""
trap 'stop; rm -rf "$work"' EXIT INT TERM

peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"; }

# One call: prints the answer's size and its row count or its error.
page() {
  local port=$1 length=$2
  curl -sf -o "$work/answer.json" -X POST --data '{"Filter":{},"verifyAdditionalFilters":"nao"}' \
    "http://127.0.0.1:$port/root/VemoDMConsultaPegar?_AActionName=TnCadEstab&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=$length"
  local bytes rows erro
  bytes=$(stat -c %s "$work/answer.json")
  rows=$(grep -o '"iTotalDisplayRecords":[0-9]*' "$work/answer.json" | cut -d: -f2 || true)
  erro=$(grep -o '"Erro":"[A-Za-z]*' "$work/answer.json" | sed 's/"Erro":"/Erro /' || true)
  printf '%10s bytes  %s' "$bytes" "${erro:-$rows rows}"
}

cp "$program" "$work/VemoExe"
printf '%-8s %-10s %-8s %-40s %s\n' branches bound length answer "peak RSS kB (loaded -> after)"
for rows in $sizes; do
  bench_branch_db "$work" "$rows"
  for limit in $bound $((rows * 10)); do
    sed "s/^LimiteRegistrosConsulta=.*/LimiteRegistrosConsulta=$limit/" "$top/data/Orvane.ini.sample" >"$work/Orvane.ini"
    port=$("$top/scripts/free-port")
    (cd "$work" && exec ./VemoExe "/porta:$port" /bind:127.0.0.1 /con:bench </dev/null >"$work/out.txt" 2>&1) &
    pid=$!
    wait_ready "http://127.0.0.1:$port/root/timestamp" "$work/out.txt"
    curl -sf -o /dev/null "http://127.0.0.1:$port/root/Carregar?_ANomeClient=bench&_AIdProgresso=1"
    loaded=$(peak_kb)
    lengths="0"
    if [[ $limit == "$bound" ]]; then lengths="0 $bound"; fi
    for length in $lengths; do
      answer=$(page "$port" "$length")
      printf '%-8s %-10s %-8s %-40s %s -> %s\n' "$rows" "$limit" "$length" "$answer" "$loaded" "$(peak_kb)"
    done
    stop
  done
done
