#!/usr/bin/env bash
# Soak of job processing: Zolt runs CONFIGS configurations (default 200) of a
# job due every minute, spread over 4 companies, for DURATION (default 10m) on
# SQLite, with its ZoltExe executors. The job is special (job 1, object 1), so
# the queue lets one run per company at a time. At the end it checks:
#   - every configuration ran about once a minute, each run finished (status 5)
#     and none failed or could not be queued;
#   - no two runs of one company overlapped (the company-fair rule);
#   - no executor and no listening port of the executor range is left once Zolt
#     has stopped;
# and reports Zolt's resident memory after the first minute and at the end.
#
# Settings (environment): BUILD_DIR (default build), DURATION (10m: a number
# with s or m), CONFIGS (200), THREADS (executor threads, 8).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build}
duration=${DURATION:-10m}
configs=${CONFIGS:-200}
threads=${THREADS:-8}
case $duration in
  *m) seconds=$((${duration%m} * 60)) ;;
  *s) seconds=${duration%s} ;;
  *) echo "DURATION: a number with s or m" >&2; exit 1 ;;
esac

need_tools sqlite3 curl ss
need_programs "$build/jobs/server/Zolt" "$build/jobs/executor/ZoltExe"

prog=$(mktemp -d "${TMPDIR:-/tmp}/vemo-soak-XXXXXX")
zpid=""
cleanup() {
  if [[ -n $zpid ]] && kill -0 "$zpid" 2>/dev/null; then kill -TERM "$zpid"; wait "$zpid" 2>/dev/null || true; fi
  rm -rf "$prog"
}
trap cleanup EXIT INT TERM

cp "$build/jobs/server/Zolt" "$build/jobs/executor/ZoltExe" "$prog/"
printf '[Versao]\nVersao=1.0.0.0\nBuild=soak\nDataBuild=%s\n' "$(date +%F)" >"$prog/Versao.ini"
db="$prog/demo/Orvane.db"
"$top/scripts/demo-db" --force --ini-dir "$prog" "$db" >/dev/null
zport=$("$top/scripts/free-port")
range=$("$top/scripts/free-port")

# Only the soak's job: CONFIGS configurations of job 1, object 1, first due in
# a minute, companies 1 to 4 in turn.
{
  echo "BEGIN;"
  echo "DELETE FROM JOBBUILD; DELETE FROM JOBCONFIGURACAODETPARAM; DELETE FROM JOBCONFIGURACAODET;"
  echo "DELETE FROM JOBCONFIGURACAO; DELETE FROM JOBOBJETO; DELETE FROM JOBAGENDA;"
  echo "UPDATE JobConfigServico SET HABILITADO = '1', HOST = 'localhost', PORTA = $zport, QUANTIDADETHREADS = $threads;"
  echo "INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) VALUES (1, 1, '0', 1, 1);"
  echo "INSERT INTO JOBOBJETO (CODIGOJOB, CODIGOJOBOBJETO, NOMECLASSE) VALUES (1, 1, 'DemoEco');"
  for i in $(seq "$configs"); do
    echo "INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, CODIGOEMPRESA, CODIGOESTAB,"
    echo "  EXECUTARIMEDIATO, DATAHORAPROXEXEC, STATUS) VALUES (1, $i, 1, $((i % 4 + 1)), 1, '0',"
    echo "  datetime('now', 'localtime', '+1 minute'), 1);"
    echo "INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (1, $i, 1);"
  done
  echo "COMMIT;"
} | sqlite3 "$db"

(cd "$prog" && exec ./Zolt "/porta:$zport" /bind:127.0.0.1 /con:demo "/ReservaPortaIni:$range" \
  "/ReservaPortaFim:$((range + 49))" </dev/null >"$prog/zolt.txt" 2>&1) &
zpid=$!
for _ in $(seq 200); do
  curl -sf "http://127.0.0.1:$zport/root/timestamp" >/dev/null 2>&1 && break
  kill -0 "$zpid" 2>/dev/null || { cat "$prog/zolt.txt" >&2; echo "soak: Zolt ended at start" >&2; exit 1; }
  sleep 0.1
done
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$zpid/status"; }
echo "soak: $configs configurations over 4 companies, $threads executor threads, $duration; Zolt on 127.0.0.1:$zport" >&2

sleep 60
rss_start=$(rss_kb)
sleep $((seconds > 60 ? seconds - 60 : 0))
rss_end=$(rss_kb)
kill -TERM "$zpid"
wait "$zpid" || { cat "$prog/zolt.txt" >&2; echo "soak: Zolt did not stop cleanly" >&2; exit 1; }
zpid=""

q() { sqlite3 "$db" "$1"; }
failed=0
check() {  # check <description> <condition exit status>
  if [[ $2 == 0 ]]; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}

runs=$(q "SELECT COUNT(*) FROM JOBBUILD WHERE STATUS = 5")
bad=$(q "SELECT COUNT(*) FROM JOBBUILD WHERE STATUS IN (3, 6)")
per_min=$(q "SELECT MIN(n) FROM (SELECT COUNT(b.CODIGOBUILD) AS n FROM JOBCONFIGURACAO c LEFT JOIN JOBBUILD b
             ON b.CODIGOJOB = c.CODIGOJOB AND b.CODIGOJOBCFG = c.CODIGOJOBCFG AND b.STATUS = 5 GROUP BY c.CODIGOJOBCFG)")
per_max=$(q "SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM JOBBUILD WHERE STATUS = 5 GROUP BY CODIGOJOBCFG)")
minutes=$((seconds / 60))
echo "runs: $runs finished, $bad failed or not queued; per configuration $per_min to $per_max in $minutes minute(s)"
check "every configuration ran about once a minute" \
  "$([[ $per_min -ge $((minutes - 2)) && $per_max -le $((minutes + 1)) ]]; echo $?)"
check "no run failed or went unqueued" "$([[ $bad == 0 ]]; echo $?)"
overlaps=$(q "SELECT COUNT(*) FROM JOBBUILD a JOIN JOBBUILD b ON a.CODIGOEMPRESA = b.CODIGOEMPRESA
              AND a.CODIGOBUILD < b.CODIGOBUILD AND a.STATUS = 5 AND b.STATUS = 5
              AND a.DATAHORAEXECUCAO < b.DATAHORAFIM AND b.DATAHORAEXECUCAO < a.DATAHORAFIM")
check "no two runs of one company overlapped ($overlaps)" "$([[ $overlaps == 0 ]]; echo $?)"
left=$(pgrep -f "$prog/ZoltExe" | wc -l || true)
check "no executor left running ($left)" "$([[ $left == 0 ]]; echo $?)"
ports=$(ss -ltnH | awk -v lo="$range" -v hi="$((range + 49))" '{ n = split($4, a, ":"); p = a[n] } p >= lo && p <= hi' | wc -l)
check "no port of the executor range left listening ($ports)" "$([[ $ports == 0 ]]; echo $?)"
echo "Zolt resident memory: $rss_start kB after the first minute, $rss_end kB at the end"
exit $failed
