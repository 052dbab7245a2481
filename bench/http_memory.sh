#!/usr/bin/env bash
# What hostile or bursty clients make the test server hold, in a private network namespace on
# loopback: the server alone on SERVER_CPUS, the clients (build/bench/bin/http_memory) on
# CLIENT_CPUS, a freshly started server for each row.
#
#   amplify  100 connections each send a head with a 1,040,000-byte field, then small pipelined
#            requests as fast as the socket takes them for 4 s, never reading: RSS, and RSS per
#            connection above the idle server
#   heads    1,000 connections each hold an incomplete head of 1,048,000 bytes: RSS 5 s after
#            the clients' sockets took the last bytes
#   flood    connect-and-close from 4 threads for 3 s: descriptors the server holds above its
#            idle level (sockets accepted and not yet served), sampled every 10 ms
#   burst    10,000 connections each hold a 40 KB head, 32 idle keep-alive connections open
#            meanwhile and stay, the 10,000 close: RSS while held, 5 s and 60 s after the close
#   churn    connect, GET, read, close from 4 threads for 3 s: connections per second
#
# RUNS (default 1) repeats every row; with BEFORE=<older http_serve> each row is run against
# both, interleaved. About 100 s per server and run.
#
#   bench/http_memory.sh
#   RUNS=3 BEFORE=/tmp/old/build/bench/bin/http_serve bench/http_memory.sh
#   ROWS="amplify heads" bench/http_memory.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
enter_netns "$0" "$@"
cd "$(dirname "$0")/.."
raise_file_limit

BUILD=${BUILD:-build/bench}
OURS=${OURS:-$BUILD/bin/http_serve}
BEFORE=${BEFORE:-}
TOOL=${TOOL:-$BUILD/bin/http_memory}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
RUNS=${RUNS:-1}
ROWS=${ROWS:-amplify heads flood burst churn}
PORT=3001

servers=(ours)
[ -n "$BEFORE" ] && servers+=(before)

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || stop_pids "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  local binary=$OURS
  [ "$1" = before ] && binary=$BEFORE
  taskset -c "$SERVER_CPUS" "$binary" "$PORT" 2>"$work/serve.log" &
  server_pid=$!
  wait_port "$PORT"
  sleep 0.5
}

stop_server() {
  stop_pids "$server_pid"
  server_pid=""
}

mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

# Runs the client with the arguments given until it prints "ready", leaving it holding its
# connections on descriptor 4; "release" lets it go.
hold() {
  : >"$work/client.txt"
  exec 4> >(taskset -c "$CLIENT_CPUS" "$TOOL" "$@" >"$work/client.txt")
  for _ in $(seq 1200); do grep -q ready "$work/client.txt" && return 0; sleep 0.1; done
  echo "client never got ready: $*" >&2
  return 1
}
release() {
  exec 4>&-
  sleep 0.5
}
client_line() { grep -v ready "$work/client.txt" | tr '\n' ' '; }

row_amplify() {
  local idle after
  idle=$(rss_kib "$server_pid")
  hold amplify "$PORT" 100 4
  after=$(rss_kib "$server_pid")
  echo "RSS $(mib "$after") ($((after - idle)) KiB above idle," \
    "$(((after - idle) / 100)) KiB per connection); $(client_line)"
  release
}

row_heads() {
  local at0
  hold heads "$PORT" 1000 1048000
  at0=$(rss_kib "$server_pid")
  sleep 5  # what the clients' sockets took may still be on its way to the server
  echo "RSS $(mib "$(rss_kib "$server_pid")") ($(mib "$at0") when sent); $(client_line)"
  release
}

row_flood() {
  taskset -c "$CLIENT_CPUS" "$TOOL" flood "$PORT" 3 4 "$server_pid"
}

row_burst() {
  local held at5 at60
  hold burst "$PORT" 10000 40000 32
  held=$(rss_kib "$server_pid")
  echo >&4
  for _ in $(seq 100); do grep -q closed "$work/client.txt" && break; sleep 0.1; done
  sleep 5
  at5=$(rss_kib "$server_pid")
  sleep 55
  at60=$(rss_kib "$server_pid")
  echo "RSS held $(mib "$held"), 5 s after the close $(mib "$at5"), 60 s after $(mib "$at60");" \
    "$(client_line | sed 's/ closed//')"
  release
}

row_churn() {
  taskset -c "$CLIENT_CPUS" "$TOOL" churn "$PORT" 3 4
}

echo "server cores $SERVER_CPUS, clients $CLIENT_CPUS; $RUNS run(s) of: ${servers[*]}"
[ -n "$BEFORE" ] && echo "before: $BEFORE"
for row in $ROWS; do
  for ((run = 1; run <= RUNS; run++)); do
    for name in "${servers[@]}"; do
      start_server "$name"
      printf '%-8s run %d %-7s ' "$row" "$run" "$name:"
      "row_$row"
      stop_server
    done
  done
done
