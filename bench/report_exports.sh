#!/usr/bin/env bash
# Reports through a running VemoExe: the branch report of company 1
# (TnCtbRelEstab, the demo report menu) exported as CSV over generated tables
# of two sizes, and as PDF (Base64). For each: the answer's size, the rows per
# second of the whole call, and VemoExe's peak resident memory (VmHWM) after
# loading and after the call. The rows stream from the database to the export
# file, so what grows with the rows is the answer alone (the export's own
# bytes, once as JSON text): the last column, the growth of the peak beyond
# the answer's size, stays flat in the row count. A fresh VemoExe runs each size.
#
# Settings (environment): BUILD_DIR (default build), CSV_SIZES ("10000 100000"),
# PDF_SIZES ("10000").
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build}
program=$build/worker/VemoExe
csv_sizes=${CSV_SIZES:-"10000 100000"}
pdf_sizes=${PDF_SIZES:-"10000"}

need_tools curl sqlite3
need_programs "$program"

work=$(mktemp -d)
pid=""
trap 'stop; rm -rf "$work"' EXIT INT TERM

peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"; }

cp "$program" "$work/VemoExe"
cp -r "$top/data/Relatorio" "$work/Relatorio"
cp "$top/data/Orvane.ini.sample" "$work/Orvane.ini"

# One report of `rows` generated branches: prints the result line.
run() {
  local type=$1 base64=$2 rows=$3
  bench_branch_db "$work" "$rows"
  local port
  port=$("$top/scripts/free-port")
  (cd "$work" && exec ./VemoExe "/porta:$port" /bind:127.0.0.1 /con:bench </dev/null >"$work/out.txt" 2>&1) &
  pid=$!
  wait_ready "http://127.0.0.1:$port/root/timestamp" "$work/out.txt"
  curl -sf -o /dev/null "http://127.0.0.1:$port/root/Carregar?_ANomeClient=bench&_AIdProgresso=1"
  local loaded start end bytes erro
  loaded=$(peak_kb)
  start=$(date +%s.%N)
  curl -sf -o "$work/answer.json" -X POST --data '{"reportParameters":{"CODIGOEMPRESA":"1"}}' \
    "http://127.0.0.1:$port/root/VemoDMRelatorioExecutar?_AActionName=TnCtbRelEstab&_ATipoRetorno=$type&_ABase64=$base64"
  end=$(date +%s.%N)
  bytes=$(stat -c %s "$work/answer.json")
  erro=$(grep -o '"Erro":"[^"]*' "$work/answer.json" | head -c 200 || true)
  [[ -z $erro ]] || { echo "$type $rows: $erro" >&2; exit 1; }
  awk -v t="$type" -v r="$rows" -v b="$bytes" -v s="$start" -v e="$end" -v l="$loaded" -v p="$(peak_kb)" \
    'BEGIN { printf "%-10s %8d %12d %8.2f %10.0f %10d -> %-8d %8d\n", t, r, b, e - s, r / (e - s), l, p, p - l - b / 1024 }'
  stop
}

printf '%-10s %8s %12s %8s %10s %-22s %s\n' export rows "answer B" seconds rows/s "peak RSS kB" "beyond answer kB"
for rows in $csv_sizes; do run nrwexCsv false "$rows"; done
for rows in $pdf_sizes; do run nrwexPdf True "$rows"; done
