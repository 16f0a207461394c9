# shellcheck shell=bash
# Shell helpers of the install and package checks (sourced): a qarn-service on a free loopback port.

# start_service LOG COMMAND...: runs COMMAND (a qarn-service serve command line) with --listen 127.0.0.1:0 in
# the background, its output in LOG, and waits for its "listening on" line. Sets service_pid, service_port.
start_service() {
  local log=$1
  shift
  "$@" --listen 127.0.0.1:0 >"$log" 2>&1 &
  service_pid=$!
  local _
  for _ in $(seq 1 200); do
    service_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log")
    [ -n "$service_port" ] && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "service did not start: $*" >&2
  cat "$log" >&2
  return 1
}

# stop_service: ends the service started last (SIGTERM) and waits for it; its exit status is returned.
stop_service() {
  [ -n "${service_pid:-}" ] || return 0
  local status=0
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" || status=$?
  service_pid=
  return $status
}

# fetch_page PORT PATH FILE: the body of GET http://127.0.0.1:PORT/PATH into FILE; fails unless the status is 200.
fetch_page() {
  [ "$(curl --silent --show-error --noproxy '*' --output "$3" --write-out '%{http_code}' \
      "http://127.0.0.1:$1/$2")" = 200 ]
}
