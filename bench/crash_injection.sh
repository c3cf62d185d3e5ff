#!/usr/bin/env bash
# Crash injection of job processing: Zolt runs, on SQLite and with its ZoltExe
# executors, CONFIGS configurations of a job due every minute (their first due
# times spread over the minute, each run sleeping a fraction of a second to a
# few seconds) and some run-now requests of an on-demand configuration. Each of
# ITERATIONS iterations waits for a point of a scheduled run (a build written,
# a build started, a build ended, a random moment, or at once, when Zolt may
# still be recovering from the last kill), kills Zolt or one of its
# executors with SIGKILL, and, when Zolt was killed, starts it again as a
# service manager would, after a short random pause. The programs run on the
# real clock; Zolt scans every 2 s (periodobuscajobsseg).
#
# At the end Zolt runs SETTLE seconds more, then stops, and the ledger is
# checked over the job tables:
#   - each due (configuration, time), from its first due time up to the next
#     run the configuration ends with, ends as exactly one finished or failed
#     (or cancelled) build or one not-processed row: none missing, none twice,
#     none outside the due times;
#   - no two runs of one configuration overlap;
#   - no build is left processing or awaiting an executor, and, before the
#     last stop, none has been so for more than STUCK seconds, nor is any
#     configuration pending without such a build;
#   - every run-now request that was answered as added has its build;
#   - no executor outlives a killed Zolt by more than 5 s, and no executor and
#     no listening port of the executor range is left once Zolt has stopped.
# It prints the ledger's counts and each violation with its rows, and fails
# when there is one. After each iteration it also checks, cheaply, that no
# configuration has two builds processing at once.
#
# Settings (environment): BUILD_DIR (default build), ITERATIONS (100; QUICK=1
# gives 10), CONFIGS (12), THREADS (executor threads, 4), SETTLE (30 s),
# STUCK (20 s), SEED (random seed, default the process id).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build}
iterations=${ITERATIONS:-100}
[[ ${QUICK:-0} == 1 ]] && iterations=${ITERATIONS:-10}
configs=${CONFIGS:-12}
threads=${THREADS:-4}
settle=${SETTLE:-30}
stuck=${STUCK:-20}
RANDOM=${SEED:-$$}

need_tools sqlite3 curl ss pgrep
need_programs "$build/jobs/server/Zolt" "$build/jobs/executor/ZoltExe"

prog=$(mktemp -d "${TMPDIR:-/tmp}/vemo-crash-XXXXXX")
zpid=""
cleanup() {
  if [[ -n $zpid ]] && kill -0 "$zpid" 2>/dev/null; then kill -TERM "$zpid"; wait "$zpid" 2>/dev/null || true; fi
  # Only executors of this run's copy, by their process ids.
  local left
  left=$(pgrep -f "^$prog/ZoltExe" || true)
  if [[ -n $left ]]; then kill -KILL $left 2>/dev/null || true; fi
  if [[ ${KEEP:-0} == 1 ]]; then echo "kept: $prog" >&2; else rm -rf "$prog"; fi
}
trap cleanup EXIT INT TERM

cp "$build/jobs/server/Zolt" "$build/jobs/executor/ZoltExe" "$prog/"
printf '[Versao]\nVersao=1.0.0.0\nBuild=crash\nDataBuild=%s\n' "$(date +%F)" >"$prog/Versao.ini"
printf '[config]\nperiodobuscajobsseg=2\nesperaparadajobsseg=2\n' >"$prog/Zolt.ini"
db="$prog/demo/Orvane.db"
"$top/scripts/demo-db" --force --ini-dir "$prog" "$db" >/dev/null
: >"$prog/run_now.txt"
range=$("$top/scripts/free-port")
zport=$("$top/scripts/free-port")
while ((zport >= range && zport <= range + 49)); do zport=$("$top/scripts/free-port"); done

q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }

# Job 2: CONFIGS configurations of one object (DemoDormir), due every minute,
# the first due times CONFIGS apart over the minute from 20 s on, companies 1
# to 4 in turn. Job 3: one on-demand configuration for the run-now requests.
# crash_first keeps each configuration's first due time for the ledger.
{
  echo "BEGIN;"
  echo "DELETE FROM JOBBUILD; DELETE FROM JOBCONFIGURACAODETPARAM; DELETE FROM JOBCONFIGURACAODET;"
  echo "DELETE FROM JOBCONFIGURACAO; DELETE FROM JOBOBJETO; DELETE FROM JOBAGENDA; DELETE FROM JOBPARAMETRO;"
  echo "UPDATE JobConfigServico SET HABILITADO = '1', HOST = 'localhost', PORTA = $zport, QUANTIDADETHREADS = $threads;"
  echo "INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) VALUES (2, 1, '0', 1, 1);"
  echo "INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) VALUES (3, 1, '1', NULL, NULL);"
  echo "INSERT INTO JOBOBJETO (CODIGOJOB, CODIGOJOBOBJETO, NOMECLASSE) VALUES (2, 1, 'DemoDormir'), (3, 1, 'DemoDormir');"
  echo "INSERT INTO JOBPARAMETRO (CODIGOJOBPARAMETRO, PARAMETRO) VALUES (1, 'ms');"
  echo "CREATE TABLE crash_first (cfg INTEGER PRIMARY KEY, first TEXT NOT NULL);"
  now=$(date +%s)
  for i in $(seq "$configs"); do
    offset=$((20000 + (i - 1) * 60000 / configs))
    echo "INSERT INTO crash_first VALUES ($i, strftime('%Y-%m-%d %H:%M:%f', $now + $offset / 1000.0, 'unixepoch', 'localtime'));"
    echo "INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, CODIGOEMPRESA, CODIGOESTAB,"
    echo "  EXECUTARIMEDIATO, DATAHORAPROXEXEC, STATUS) SELECT 2, $i, 1, $((i % 4 + 1)), 1, '0', first, 1"
    echo "  FROM crash_first WHERE cfg = $i;"
    echo "INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (2, $i, 1);"
    echo "INSERT INTO JOBCONFIGURACAODETPARAM (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, CODIGOJOBPARAMETRO, VALOR)"
    echo "  VALUES (2, $i, 1, 1, '$((200 + (i * 397) % 2800))');"
  done
  echo "INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, CODIGOEMPRESA, CODIGOESTAB,"
  echo "  EXECUTARIMEDIATO, DATAHORAPROXEXEC, STATUS) VALUES (3, 1, 1, 1, 1, '0', '2999-01-01 00:00:00.000', 12);"
  echo "INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (3, 1, 1);"
  echo "COMMIT;"
} | sqlite3 "$db"

violations=0
violation() {  # violation <text>: counts and prints one violation
  violations=$((violations + 1))
  echo "VIOLATION: $*"
}

starts=0
start_zolt() {
  local attempt
  # Another program of the machine may hold the port a moment: tried again, as a service manager would.
  for attempt in $(seq 20); do
    (cd "$prog" && exec ./Zolt /servico "/porta:$zport" /bind:127.0.0.1 /con:demo "/ReservaPortaIni:$range" \
      "/ReservaPortaFim:$((range + 49))" </dev/null >>"$prog/zolt.txt" 2>&1) &
    zpid=$!
    starts=$((starts + 1))
    for _ in $(seq 300); do
      curl -sf -o /dev/null "http://127.0.0.1:$zport/root/timestamp" && return 0
      kill -0 "$zpid" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$zpid" 2>/dev/null; then echo "crash: Zolt not answering" >&2; exit 1; fi
    wait "$zpid" 2>/dev/null || true
    zpid=""
    echo "crash: Zolt ended at start (attempt $attempt): $(tail -1 "$prog/zolt.txt")" >&2
    sleep 0.5
  done
  tail -50 "$prog/zolt.txt" >&2
  exit 1
}
executors() { pgrep -f "^$prog/ZoltExe" || true; }

# Waits until `condition` (an SQL count) is above 0, at most 20 s; false on timeout.
wait_for() {
  local sql=$1
  for _ in $(seq 400); do
    [[ $(q "$sql") -gt 0 ]] && return 0
    sleep 0.05
  done
  return 1
}

run_now_sent=0
run_now_added=0
run_now() {
  local answer
  answer=$(curl -s -m 10 -X POST "http://127.0.0.1:$zport/TZoltDMJobs/ExecutarAgora" \
    -d '{"ACTIONNAME":"DemoDormir","pCodigoJob":"3","pCodigoJobCfg":"1","pObjetoJob":"1","ms":"700"}' || true)
  [[ $answer == *"Agendamento adicionado"* ]] && echo added >>"$prog/run_now.txt"
  return 0
}

points=(written started ended random activation)
declare -A kills=()
timeouts=0
begin=$(date +%s)
start_zolt
echo "crash: $iterations iterations, $configs configurations due every minute, $threads executor threads; Zolt on 127.0.0.1:$zport" >&2

for i in $(seq "$iterations"); do
  point=${points[$((RANDOM % 5))]}
  target=zolt
  ((RANDOM % 2)) && target=executor
  mark=$(q "SELECT COALESCE(MAX(CODIGOBUILD), 0) FROM JOBBUILD")
  if ((RANDOM % 3 == 0)); then
    run_now_sent=$((run_now_sent + 1))
    run_now &
  fi
  ok=0
  case $point in
    written) wait_for "SELECT COUNT(*) FROM JOBBUILD WHERE CODIGOBUILD > $mark AND CODIGOJOB = 2" && ok=1 ;;
    started) wait_for "SELECT COUNT(*) FROM JOBBUILD WHERE CODIGOBUILD > $mark AND STATUS = 2" && ok=1 ;;
    ended) wait_for "SELECT COUNT(*) FROM JOBBUILD WHERE CODIGOBUILD > $mark AND STATUS IN (5, 6)" && ok=1 ;;
    random) sleep "$((RANDOM % 4)).$((RANDOM % 10))"; ok=1 ;;
    # Within half a second of the last restart, while Zolt may still recover.
    activation) sleep "0.$((RANDOM % 5))"; ok=1 ;;
  esac
  ((ok)) || timeouts=$((timeouts + 1))
  # A little later or at once, so the kill lands before, in and after each step.
  ((RANDOM % 2)) && sleep "0.$((RANDOM % 10))"
  twice=$(q "SELECT GROUP_CONCAT(CODIGOJOB || '/' || CODIGOJOBCFG) FROM (SELECT CODIGOJOB, CODIGOJOBCFG FROM JOBBUILD
             WHERE STATUS = 2 GROUP BY CODIGOJOB, CODIGOJOBCFG HAVING COUNT(*) > 1)")
  [[ -z $twice ]] || violation "iteration $i: two builds processing at once for $twice"

  exes=($(executors))
  if [[ $target == executor && ${#exes[@]} -gt 0 ]]; then
    victim=${exes[$((RANDOM % ${#exes[@]}))]}
    kill -KILL "$victim" 2>/dev/null || true
    kills[executor-$point]=$((${kills[executor-$point]:-0} + 1))
  else
    kill -KILL "$zpid"
    wait "$zpid" 2>/dev/null || true
    zpid=""
    kills[zolt-$point]=$((${kills[zolt-$point]:-0} + 1))
    # The executors end with their job server.
    for _ in $(seq 100); do
      [[ -z $(executors) ]] && break
      sleep 0.05
    done
    left=$(executors)
    if [[ -n $left ]]; then
      violation "iteration $i: executors outlived the killed Zolt: $(for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
      kill -KILL $left 2>/dev/null || true
    fi
    sleep "$((RANDOM % 2)).$((RANDOM % 10))"
    start_zolt
  fi
  wait_jobs=$(jobs -pr | grep -vx "${zpid:-x}" || true)
  [[ -z $wait_jobs ]] || wait $wait_jobs 2>/dev/null || true
done

# Up long enough to recover and run what is due, then nothing may be pending for long.
sleep "$settle"
pending=$(q "SELECT CODIGOBUILD || ' job ' || CODIGOJOB || '/' || CODIGOJOBCFG || ' status ' || STATUS || ' since ' ||
             DATAHORAEXECUCAO FROM JOBBUILD WHERE STATUS IN (2, 10)
             AND julianday(DATAHORAEXECUCAO) < julianday('now', 'localtime', '-$stuck seconds')")
[[ -z $pending ]] || violation "builds pending for more than $stuck s with Zolt up: $pending"
# A configuration moves with its build, in one transaction: awaiting or
# processing with no such build, it would wait for nothing.
idle=$(q "SELECT CODIGOJOB || '/' || CODIGOJOBCFG || ' status ' || STATUS FROM JOBCONFIGURACAO c WHERE STATUS IN (2, 10)
          AND NOT EXISTS (SELECT 1 FROM JOBBUILD b WHERE b.CODIGOJOB = c.CODIGOJOB AND b.CODIGOJOBCFG = c.CODIGOJOBCFG
                          AND b.STATUS IN (2, 10))")
[[ -z $idle ]] || violation "configurations pending without a pending build with Zolt up: $idle"
kill -TERM "$zpid"
wait "$zpid" || { tail -50 "$prog/zolt.txt" >&2; violation "Zolt did not stop cleanly"; }
zpid=""
elapsed=$(($(date +%s) - begin))

left=$(executors | wc -l)
[[ $left == 0 ]] || violation "$left executor(s) left running after the stop"
ports=$(ss -ltnH | awk -v lo="$range" -v hi="$((range + 49))" '{ n = split($4, a, ":"); p = a[n] } p >= lo && p <= hi' | wc -l)
[[ $ports == 0 ]] || violation "$ports port(s) of the executor range left listening after the stop"

# The ledger (bench/crash_ledger.sql).
ledger=$(sqlite3 -cmd ".timeout 5000" "$db" <"$top/bench/crash_ledger.sql")
count() { awk -F'|' -v k="$1" '$1 == "count" && $2 == k { print $3 }' <<<"$ledger"; }
while IFS='|' read -r kind what rows; do
  [[ $kind == violation ]] && violation "$what: $rows"
done <<<"$ledger"
run_now_added=$(wc -l <"$prog/run_now.txt")
run_now_builds=$(count "run-now builds")
((run_now_builds >= run_now_added && run_now_builds <= run_now_sent)) ||
  violation "run-now: $run_now_sent sent, $run_now_added added, $run_now_builds builds"

kill_text=""
for k in $(printf '%s\n' "${!kills[@]}" | sort); do kill_text+=" $k=${kills[$k]}"; done
echo "iterations: $iterations in ${elapsed}s; Zolt started $starts times; kills:$kill_text; waits timed out: $timeouts"
echo "ledger: $(count "due times") due times; records: $(count finished) finished, $(count failed) failed," \
  "$(count cancelled) cancelled, $(count "not queued") not queued, $(count "not processed") not processed;" \
  "$(count "builds of all jobs") builds in all"
echo "run-now: $run_now_sent sent, $run_now_added added, $run_now_builds builds"
echo "violations: $violations"
((violations == 0))
