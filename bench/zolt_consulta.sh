#!/usr/bin/env bash
# Forwarded ConsultaPegar: the first page of the branch grid on a demo SQLite
# database, called by 16 callers straight on warm ZoltExe executors and
# through Zolt's /TVemoDMConsulta/Pegar, in one run (bench/zolt_forward_bench);
# prints both medians and the overhead per call (target: under 0.5 ms).
#
# Settings (environment): BUILD_DIR (default build), CALLS (2000 per caller),
# CALLERS (16).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build}
bench=$build/bench/zolt_forward_bench
need_programs "$bench"
need_tools sqlite3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
bench_branch_db "$work" 1000
# The executors of a copied Zolt open the database by this absolute path.
"$bench" "${CALLS:-2000}" "${CALLERS:-16}" "$work/Orvane.conexao.ini"
