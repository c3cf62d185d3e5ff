# Shared by the bench scripts (sourced).

# Fails naming the first of the given commands that is not installed.
need_tools() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup installs it)" >&2; exit 1; }
  done
}

# Fails naming the first of the given programs that is not built.
need_programs() {
  local program
  for program; do
    [[ -x $program ]] || { echo "missing: $program (build first)" >&2; exit 1; }
  done
}

# Waits until `url` answers 200, at most ~10 s; otherwise says so, shows the
# server's output file when one is given, and fails.
wait_ready() {
  local url=$1 output=${2:-}
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$url" && return 0
    sleep 0.1
  done
  echo "not answering: $url" >&2
  if [[ -n $output ]]; then cat "$output" >&2; fi
  return 1
}

# Creates the SQLite demo database `dir`/bench.db, with section [bench] in
# `dir`/Orvane.conexao.ini, and adds `rows` branches of company 1 numbered
# after the seed's.
bench_branch_db() {
  local dir=$1 rows=$2
  local top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  "$top/scripts/demo-db" --force --name bench --ini-dir "$dir" "$dir/bench.db" >/dev/null
  sqlite3 "$dir/bench.db" "
    INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB, APELIDOESTAB, INSCRFEDERAL)
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
      SELECT 1, 100000 + i, 'Filial ' || i, 'F' || i, printf('%014d', i) FROM n;
    ANALYZE;"
}

# Stops the server whose process id is in `pid`, when there is one, and
# forgets it.
stop() {
  if [[ -n ${pid:-} ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=""
}
