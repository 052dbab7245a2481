#!/usr/bin/env bash
# The tail of the latency distribution (p99.5, p99.9, max: where a few slow requests show that
# p99 hides), for the test server against null_server, in a private network namespace on loopback.
# Each round starts every server afresh on CORES and runs wrk (GET /test1, keep-alive) from
# WRK_CPUS for DURATION seconds at CONNS connections; one line per server and round.
#
# Knobs (defaults in brackets): CONNS [4096], ROUNDS [3], DURATION [5], CORES [0,1],
# WRK_CPUS [2-7], NICE [-20], SERVERS ["ours null"]: "ours" is build/bench's http_serve,
# "null" null_server, anything else the path of another http_serve binary.
#
#   bench/http_tail.sh
#   CONNS=1024 SERVERS="ours null /path/to/older/http_serve" bench/http_tail.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
enter_netns "$0" "$@"
cd "$(dirname "$0")/.."
raise_file_limit

BUILD=${BUILD:-build/bench}
CONNS=${CONNS:-4096}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
CORES=${CORES:-0,1}
WRK_CPUS=${WRK_CPUS:-2-7}
NICE=${NICE:--20}
read -ra servers <<<"${SERVERS:-ours null}"
[ "$NICE" = 0 ] || renice -n "$NICE" -p $$ >/dev/null
threads=$(taskset -c "$WRK_CPUS" nproc)

for ((round = 1; round <= ROUNDS; round++)); do
  for server in "${servers[@]}"; do
    case $server in
      ours) taskset -c "$CORES" "$BUILD/bin/http_serve" 3001 2>/dev/null & ;;
      null) taskset -c "$CORES" "$BUILD/bin/null_server" 3001 & ;;
      *) taskset -c "$CORES" "$server" 3001 2>/dev/null & ;;
    esac
    pid=$!
    wait_port 3001
    sleep 0.3
    line=$(taskset -c "$WRK_CPUS" wrk -t"$threads" -c"$CONNS" -d"${DURATION}s" \
      -s bench/latency_tail.lua http://127.0.0.1:3001/test1 | grep '^tail')
    printf 'round %d %5d %-12s %s\n' "$round" "$CONNS" "$(basename "$server")" "${line#tail }"
    stop_pids "$pid"
  done
done
