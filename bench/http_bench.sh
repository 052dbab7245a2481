#!/usr/bin/env bash
# The test server against nginx, in a private network namespace on loopback.
#
# Both servers get the same cores (SERVER_CPUS, default 2 of them); wrk drives GET /test1 with
# keep-alive from other cores (WRK_CPUS) at 64, 256 and 1024 connections and reports req/s, p50
# and p99. Then 10,000 idle keep-alive connections are opened to each and the server's memory
# per idle connection is reported; finally our server alone on 1, 2 and 4 cores at 256
# connections. Every run is bounded by DURATION seconds.
#
#   bench/http_bench.sh                       # build/bench binaries, 10 s per run
#   DURATION=5 BUILD=build/release bench/http_bench.sh
#   SERVE_CMD="/path/to/routerlab" PORT=3001 bench/http_bench.sh   # drive another program
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/bench}
SERVE_CMD=${SERVE_CMD:-"$BUILD/bin/http_serve 3001"}
PORT=${PORT:-3001}
LOAD=${LOAD:-$BUILD/bin/http_load}
DURATION=${DURATION:-10}
SERVER_CPUS=${SERVER_CPUS:-0,1}
WRK_CPUS=${WRK_CPUS:-4-11}
WRK_THREADS=${WRK_THREADS:-8}
IDLE=${IDLE:-10000}
NGINX_PORT=8081

if [ -z "${HTTP_BENCH_NETNS:-}" ]; then
  if [ "$(id -u)" = 0 ]; then
    exec unshare -n env HTTP_BENCH_NETNS=1 bash "$0" "$@"
  else
    exec unshare -rn env HTTP_BENCH_NETNS=1 bash "$0" "$@"
  fi
fi
ip link set lo up
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cpu_count() { taskset -c "$1" nproc; }

# Sum of the resident memory, in KiB, of a process and its children.
rss_kib() {
  local total=0 pid
  for pid in "$1" $(ps -o pid= --ppid "$1"); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")))
  done
  echo "$total"
}

wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 never opened" >&2
  return 1
}

start_ours() {
  # shellcheck disable=SC2086
  taskset -c "$1" $SERVE_CMD 2>"$work/serve.log" &
  server_pid=$!
  wait_port "$PORT"
}

start_nginx() {
  local workers
  workers=$(cpu_count "$1")
  local body="127.0.0.1:$NGINX_PORT/test1 OK\n"
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 30000; }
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
  taskset -c "$1" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  server_pid=$!
  wait_port "$NGINX_PORT"
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# Prints "req/s p50 p99" for one wrk run.
run_wrk() {
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$2" -d"${DURATION}s" --latency \
    "http://127.0.0.1:$1/test1" >"$work/wrk.txt"
  awk '/Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2}
       /Non-2xx|Socket errors/ {bad=bad " " $0}
       END {printf "%10.0f %10s %10s%s\n", rps, p50, p99, bad}' "$work/wrk.txt"
}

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

echo "server cores: $SERVER_CPUS ($(cpu_count "$SERVER_CPUS")); wrk: $WRK_THREADS threads on $WRK_CPUS; ${DURATION}s per run"
printf '%-8s %6s %10s %10s %10s\n' server conns req/s p50 p99
for conns in 64 256 1024; do
  start_ours "$SERVER_CPUS"
  printf '%-8s %6s ' ours "$conns"
  run_wrk "$PORT" "$conns"
  stop_server
  start_nginx "$SERVER_CPUS"
  printf '%-8s %6s ' nginx "$conns"
  run_wrk "$NGINX_PORT" "$conns"
  stop_server
done

echo "memory per idle keep-alive connection ($IDLE connections)"
start_ours "$SERVER_CPUS"
printf 'ours:  '
idle_bytes "$PORT"
stop_server
start_nginx "$SERVER_CPUS"
printf 'nginx: '
idle_bytes "$NGINX_PORT"
stop_server

echo "scaling of our server, 256 connections"
for cpus in 0 0,1 0-3; do
  start_ours "$cpus"
  printf '%d cores: ' "$(cpu_count "$cpus")"
  run_wrk "$PORT" 256
  stop_server
done
