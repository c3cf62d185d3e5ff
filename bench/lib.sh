# Shared by the bench scripts (sourced).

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
