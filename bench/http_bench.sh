#!/usr/bin/env bash
# The test server against nginx and against null_server (an epoll server that does no HTTP work:
# the ceiling of these cores), in a private network namespace on loopback.
#
# All servers get the same cores (SERVER_CPUS, default 2 of them); wrk drives GET /test1 with
# keep-alive from other cores (WRK_CPUS) at 64, 256 and 1024 connections. The servers take turns
# in ROUNDS interleaved rounds (at least 3; the order rotates each round), each run a freshly
# started server for DURATION seconds; the table gives per server and connection count the
# median req/s, p50 and p99, the ratio to null_server's median req/s, and the system calls per
# request. Those come from one more run per server and connection count: perf counts the
# raw_syscalls:sys_enter tracepoint on every thread of the server's processes for exactly the
# span of the wrk run, divided by the requests wrk completed in it (so connection set-up is
# included, about 5 calls per connection, under 0.01 per request). They are kept apart from the
# rounds because the tracepoint slows the server it counts.
# Then IDLE (10,000) idle keep-alive connections are opened to each server and its memory per
# idle connection is reported; finally our server alone on 1, 2 and 4 cores at 256 connections.
#
# Time: (ROUNDS + 1) x 3 x servers + 3 runs of DURATION s, plus about 1 s each and 8 s per server
# for the idle connections: about 7.5 minutes at the defaults (3 servers), 10 with BEFORE; 4 and 5
# minutes at DURATION=5.
#
#   bench/http_bench.sh                       # build/bench binaries, 10 s per run, 3 rounds
#   DURATION=5 ROUNDS=5 BUILD=build/release bench/http_bench.sh
#   BEFORE=/path/to/older/http_serve bench/http_bench.sh    # adds a "before" row: same rounds
#   SERVE_CMD="/path/to/routerlab" PORT=3001 bench/http_bench.sh   # drive another program
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
enter_netns "$0" "$@"
cd "$(dirname "$0")/.."
raise_file_limit

BUILD=${BUILD:-build/bench}
SERVE_CMD=${SERVE_CMD:-"$BUILD/bin/http_serve 3001"}
PORT=${PORT:-3001}
BEFORE=${BEFORE:-}
LOAD=${LOAD:-$BUILD/bin/http_load}
NULL_SERVER=${NULL_SERVER:-$BUILD/bin/null_server}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
SERVER_CPUS=${SERVER_CPUS:-0,1}
WRK_CPUS=${WRK_CPUS:-4-11}
WRK_THREADS=${WRK_THREADS:-8}
IDLE=${IDLE:-10000}
CONNS=(64 256 1024)
NGINX_PORT=8081
NULL_PORT=8082  # as many digits as PORT, so its reply is as long as ours

[ "$ROUNDS" -ge 3 ] || { echo "ROUNDS must be at least 3 for a median" >&2; exit 2; }
servers=(ours nginx null)
[ -n "$BEFORE" ] && servers+=(before)

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || stop_pids "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

cpu_count() { taskset -c "$1" nproc; }

port_of() {
  case $1 in
    ours | before) echo "$PORT" ;;
    nginx) echo "$NGINX_PORT" ;;
    null) echo "$NULL_PORT" ;;
  esac
}

# nginx as a fair reference: each worker takes every connection waiting when it accepts
# (multi_accept), without which the first requests of 1024 new connections wait hundreds of ms.
write_nginx_conf() {
  local body="127.0.0.1:$NGINX_PORT/test1 OK\n"
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes $(cpu_count "$1");
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 30000; multi_accept on; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type text/plain;
  server {
    listen $NGINX_PORT;
    location / { return 200 "$body"; }
  }
}
EOF
}

# Starts server $1 on cores $2 and waits until it accepts and its workers are up.
start_server() {
  # shellcheck disable=SC2086 # SERVE_CMD is a command line
  case $1 in
    ours) taskset -c "$2" $SERVE_CMD 2>"$work/serve.log" & ;;
    before) taskset -c "$2" "$BEFORE" "$PORT" 2>"$work/serve.log" & ;;
    null) taskset -c "$2" "$NULL_SERVER" "$NULL_PORT" & ;;
    nginx)
      write_nginx_conf "$2"
      taskset -c "$2" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
      ;;
  esac
  server_pid=$!
  wait_port "$(port_of "$1")"
  sleep 0.3
}

stop_server() {
  stop_pids "$server_pid"
  server_pid=""
}

# wrk at $2 connections on port $1, output in $work/wrk.txt; the rest of the arguments come
# before it (perf).
wrk_run() {
  local port=$1 conns=$2
  shift 2
  "$@" taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$conns" -d"${DURATION}s" --latency \
    "http://127.0.0.1:$port/test1" >"$work/wrk.txt"
}

# "req/s p50 p99 requests errors" of the last wrk run; latencies in microseconds, errors "-" or
# what wrk reported.
wrk_figures() {
  awk 'function us(v) {
         if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000
         if (v ~ /m$/) return v * 60e6; return v * 1e6 }
       /Requests\/sec/ {rps = $2} /^ +50%/ {p50 = us($2)} /^ +99%/ {p99 = us($2)}
       / requests in / {requests = $1}
       /Non-2xx|Socket errors/ {gsub(/[ ,]+/, "_"); bad = bad $0}
       END {printf "%.0f %.0f %.0f %d %s\n", rps, p50, p99, requests, bad == "" ? "-" : bad}' \
    "$work/wrk.txt"
}

ms() { awk -v us="$1" 'BEGIN {printf "%.2fms", us / 1000}'; }

# Median of the numbers on stdin.
median() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
    else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Column $3 of the results of server $1 at $2 connections.
results_of() { awk -v s="$1" -v c="$2" -v f="$3" '$1 == s && $2 == c {print $f}' "$work/results"; }

idle_bytes() {
  local port=$1 before after
  sleep 1
  before=$(rss_kib "$server_pid")
  exec 4> >("$LOAD" idle "$port" "$IDLE" >"$work/idle.txt")
  for _ in $(seq 600); do grep -q ready "$work/idle.txt" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  after=$(rss_kib "$server_pid")
  exec 4>&-
  echo "$(cat "$work/idle.txt"): RSS ${before} KiB -> ${after} KiB," \
    "$(((after - before) * 1024 / IDLE)) B per idle connection"
}

perf_works=1
perf stat -e raw_syscalls:sys_enter -o /dev/null true 2>/dev/null || perf_works=0

echo "server cores: $SERVER_CPUS ($(cpu_count "$SERVER_CPUS")); wrk: $WRK_THREADS threads on" \
  "$WRK_CPUS; ${DURATION}s per run; $ROUNDS rounds of: ${servers[*]}"
[ -n "$BEFORE" ] && echo "before: $BEFORE"
: >"$work/results"
for ((round = 0; round < ROUNDS; round++)); do
  for conns in "${CONNS[@]}"; do
    for ((i = 0; i < ${#servers[@]}; i++)); do
      name=${servers[(i + round) % ${#servers[@]}]}
      start_server "$name" "$SERVER_CPUS"
      wrk_run "$(port_of "$name")" "$conns"
      stop_server
      read -r rps p50 p99 _ bad <<<"$(wrk_figures)"
      echo "$name $conns $rps $p50 $p99 $bad" >>"$work/results"
      printf 'round %d %5d %-7s %8d req/s  p50 %8s  p99 %8s%s\n' $((round + 1)) "$conns" \
        "$name" "$rps" "$(ms "$p50")" "$(ms "$p99")" "$([ "$bad" = - ] || echo "  $bad")"
    done
  done
done

: >"$work/calls"
if [ "$perf_works" = 1 ]; then
  echo "system calls per request (perf raw_syscalls:sys_enter on the server's threads)"
  for conns in "${CONNS[@]}"; do
    for name in "${servers[@]}"; do
      start_server "$name" "$SERVER_CPUS"
      pids=$(with_children "$server_pid" | paste -sd,)
      wrk_run "$(port_of "$name")" "$conns" \
        perf stat -e raw_syscalls:sys_enter -p "$pids" -x, -o "$work/perf.txt" --
      stop_server
      read -r _ _ _ requests _ <<<"$(wrk_figures)"
      calls=$(awk -F, '/raw_syscalls/ {print $1}' "$work/perf.txt")
      per=$(awk -v c="$calls" -v r="$requests" 'BEGIN {printf "%.2f", (r > 0 ? c / r : 0)}')
      echo "$name $conns $per" >>"$work/calls"
      printf '%5d %-7s %10s calls / %9s requests = %s\n' "$conns" "$name" "$calls" "$requests" \
        "$per"
    done
  done
else
  echo "perf cannot count raw_syscalls:sys_enter here: no system call figures"
fi

echo "memory per idle keep-alive connection ($IDLE connections)"
for name in "${servers[@]}"; do
  start_server "$name" "$SERVER_CPUS"
  printf '%-7s ' "$name:"
  idle_bytes "$(port_of "$name")"
  stop_server
done

echo "scaling of our server, 256 connections"
for cpus in 0 0,1 0-3; do
  start_server ours "$cpus"
  wrk_run "$PORT" 256
  stop_server
  read -r rps p50 p99 _ bad <<<"$(wrk_figures)"
  printf '%d cores: %8d req/s  p50 %8s  p99 %8s%s\n' "$(cpu_count "$cpus")" "$rps" \
    "$(ms "$p50")" "$(ms "$p99")" "$([ "$bad" = - ] || echo "  $bad")"
done

echo
echo "medians of $ROUNDS rounds, ${DURATION}s each, server cores $SERVER_CPUS; ratio = req/s / null's"
printf '%-7s %5s %9s %6s %9s %9s %10s %s\n' server conns req/s ratio p50 p99 calls/req errors
for conns in "${CONNS[@]}"; do
  null_rps=$(results_of null "$conns" 3 | median)
  for name in "${servers[@]}"; do
    rps=$(results_of "$name" "$conns" 3 | median)
    errors=$(results_of "$name" "$conns" 6 | grep -vc '^-$' || true)
    printf '%-7s %5d %9.0f %6.2f %9s %9s %10s %s\n' "$name" "$conns" "$rps" \
      "$(awk -v a="$rps" -v b="$null_rps" 'BEGIN {print (b > 0 ? a / b : 0)}')" \
      "$(ms "$(results_of "$name" "$conns" 4 | median)")" \
      "$(ms "$(results_of "$name" "$conns" 5 | median)")" \
      "$(awk -v s="$name" -v c="$conns" '$1 == s && $2 == c {print $3}' "$work/calls" | grep . ||
        echo -)" \
      "$([ "$errors" = 0 ] && echo - || echo "in $errors of $ROUNDS runs")"
  done
done
