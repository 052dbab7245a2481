#!/usr/bin/env bash
# The program as its users run it: behind nginx and haproxy as reverse proxies with upstream
# keep-alive, hit by real clients, in a private network namespace on loopback.
#
# nginx (127.0.0.1:8081) and haproxy (127.0.0.1:8082) each proxy to both test servers
# (127.0.0.1:3001 and :3002). Three checks, each on a freshly started program and proxies:
#   (a) wrk through each proxy at 64 and 512 keep-alive connections for LOAD_SECONDS: every reply
#       2xx, no socket errors (connect, read, write, timeout), some requests served, and both
#       ports still serving afterwards (as in (c): a proxy can hide a port that stopped);
#   (b) POST uploads of 1, 2, 5 and 20 MB (10^6 bytes) to each port directly and through each
#       proxy, TRIES times per size with curl, Python's http.client and Go's net/http client (a
#       small program built here when go is installed): each must end with a 200 and without a
#       client error, such as a failed send after the reply. After one failure nginx takes both
#       servers for down for 10 s (its default max_fails=1), so what follows gets 502 "no live
#       upstreams": its error log's messages are counted under the table;
#   (c) connection churn on both ports at once: ab -r -c 256 without keep-alive against /test1 on
#       3001 and /test2 on 3002 together for LOAD_SECONDS, in CHURN_ROUNDS rounds on a fresh
#       start each; afterwards both ports must answer at once and their listen queues be empty
#       (ss -ltn: a port that stopped accepting keeps its queue full of connections never taken);
#       the largest queue seen during the churn is shown.
# The server runs on CORES cores, the proxies and clients wherever the system puts them.
# Every wait is bounded: a try gives up after TRY_TIMEOUT s, the uploads stop at UPLOAD_DEADLINE s
# (tries not run count as failures), and the load runs are cut off a few seconds after their end.
# Prints a table per check and exits 1 when any check fails.
#
#   bench/proxy_check.sh                 # 5 s per load, 50 tries per size and client
#   bench/proxy_check.sh --short         # 2 s per load, 2 tries: under a minute (CI)
#   PROGRAM=build/bench/bin/routerlab TRIES=10 bench/proxy_check.sh
#   SERVE_CMD="/path/to/server" bench/proxy_check.sh --short   # any server of both ports
#
# Knobs (defaults, then --short's, in brackets):
#   PROGRAM          the program to run [build/release/bin/routerlab]
#   CONFIG           its configuration [assets/config/config.yaml]
#   SERVE_CMD        another command that serves ports 3001 and 3002, run in the program's working
#                    directory instead of it [$PROGRAM]
#   CORES            the server's cores: a count (the first ones online) or a list for taskset [2]
#   LOAD_SECONDS     length of each wrk and ab run [5; 2]
#   TRIES            uploads per size, client and target [50; 2]
#   TRY_TIMEOUT      seconds one upload may take [30; 5]
#   UPLOAD_DEADLINE  seconds all uploads may take [1800; 30]
#   CHURN_ROUNDS     rounds of churn [5; 3]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
enter_netns "$0" "$@"
cd "$(dirname "$0")/.."
raise_file_limit

short=0
for arg in "$@"; do
  case $arg in
    --short) short=1 ;;
    *) echo "usage: $0 [--short]" >&2; exit 2 ;;
  esac
done
if [ "$short" = 1 ]; then
  LOAD_SECONDS=${LOAD_SECONDS:-2} TRIES=${TRIES:-2} TRY_TIMEOUT=${TRY_TIMEOUT:-5}
  CHURN_ROUNDS=${CHURN_ROUNDS:-3}
  UPLOAD_DEADLINE=${UPLOAD_DEADLINE:-30}
fi
PROGRAM=$(realpath "${PROGRAM:-build/release/bin/routerlab}")
SERVE_CMD=${SERVE_CMD:-$PROGRAM}
CONFIG=$(realpath "${CONFIG:-assets/config/config.yaml}")
LOAD_SECONDS=${LOAD_SECONDS:-5}
TRIES=${TRIES:-50}
TRY_TIMEOUT=${TRY_TIMEOUT:-30}
UPLOAD_DEADLINE=${UPLOAD_DEADLINE:-1800}
CHURN_ROUNDS=${CHURN_ROUNDS:-5}
CORES=${CORES:-2}
SIZES_MB=(1 2 5 20)
NGINX_PORT=8081
HAPROXY_PORT=8082

# nginx and haproxy live in sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
for tool in nginx haproxy wrk ab curl python3 ss; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps)" >&2; exit 2; }
done
if [ "$SERVE_CMD" = "$PROGRAM" ] && [ ! -x "$PROGRAM" ]; then
  echo "$PROGRAM is not built" >&2
  exit 2
fi

# A count of cores is the first ones online; a list is taken as it is.
if [[ $CORES =~ ^[0-9]+$ ]]; then
  [ "$CORES" -ge 1 ] || { echo "CORES must be at least 1" >&2; exit 2; }
  cores=$(taskset -c -p $$ | sed 's/.*: //' | python3 -c '
import sys
cores = []
for part in sys.stdin.read().strip().split(","):
    lo, _, hi = part.partition("-")
    cores += range(int(lo), int(hi or lo) + 1)
print(",".join(map(str, cores[:int(sys.argv[1])])))' "$CORES")
else
  cores=$CORES
fi

work=$(mktemp -d)
pids=()
# Ends the processes started here, each by its PID: SIGTERM, then SIGKILL after 5 s.
stop_all() {
  local pid alive
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 1 ] || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

# Failed checks, listed at the end; the tables show them where they happen.
failures=()
fail() { failures+=("$*"); }

mkdir -p "$work/run/assets/config" "$work/bin" "$work/nginx/logs"
cp "$CONFIG" "$work/run/assets/config/config.yaml"
printf '#!/bin/sh\n' >"$work/bin/clear" && chmod +x "$work/bin/clear"

# Upstream keep-alive as a deployment sets it up: HTTP/1.1 to the servers, the client's
# Connection field not passed on, 32 idle connections kept per worker; the rest is nginx's
# default (max_fails=1, fail_timeout=10s; the body is buffered before it is sent on) except the
# body size limit, which would refuse the uploads itself.
cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes 4;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  client_max_body_size 64m;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  upstream servers {
    server 127.0.0.1:3001;
    server 127.0.0.1:3002;
    keepalive 32;
  }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      proxy_pass http://servers;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
EOF

# HTTP mode, both servers in turn, idle server connections reused for any client; the timeouts
# of Debian's sample configuration.
cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 8192
  nbthread 4
defaults
  mode http
  timeout connect 5s
  timeout client 50s
  timeout server 50s
frontend proxy
  bind 127.0.0.1:$HAPROXY_PORT
  default_backend servers
backend servers
  balance roundrobin
  http-reuse always
  server s1 127.0.0.1:3001
  server s2 127.0.0.1:3002
EOF

# Counts replies whose status is not 2xx.
cat >"$work/status.lua" <<'EOF'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0 end
function response(status, headers, body)
  if status < 200 or status > 299 then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("bad") end
  io.write(string.format("non-2xx: %d\n", total))
end
EOF

# Upload clients: URL, body file, tries, seconds per try, deadline (epoch seconds). Each prints
# "ok failed not-run first-error".
cat >"$work/upload.py" <<'EOF'
import http.client, sys, time, urllib.parse
url, path, tries, timeout, deadline = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
target = urllib.parse.urlsplit(url)
with open(path, "rb") as f:
    body = f.read()
ok = failed = 0
first = "-"
for i in range(tries):
    if time.time() > deadline:
        break
    conn = http.client.HTTPConnection(target.hostname, target.port, timeout=timeout)
    try:
        conn.request("POST", target.path, body=body, headers={"Content-Type": "application/octet-stream"})
        reply = conn.getresponse()
        reply.read()
        if reply.status == 200:
            ok += 1
            continue
        error = "status %d" % reply.status
    except Exception as e:
        error = "%s: %s" % (type(e).__name__, e)
    finally:
        conn.close()
    failed += 1
    if first == "-":
        first = error
print(ok, failed, tries - ok - failed, first.replace("\n", " "))
EOF

cat >"$work/upload.go" <<'EOF'
package main

import (
	"bytes"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"strings"
	"time"
)

func main() {
	url, path := os.Args[1], os.Args[2]
	tries, _ := strconv.Atoi(os.Args[3])
	timeout, _ := strconv.ParseFloat(os.Args[4], 64)
	deadline, _ := strconv.ParseFloat(os.Args[5], 64)
	body, err := os.ReadFile(path)
	if err != nil {
		fmt.Println(0, tries, 0, err)
		return
	}
	// The default transport: connections are reused as a Go program reuses them.
	client := &http.Client{Timeout: time.Duration(timeout * float64(time.Second))}
	ok, failed, first := 0, 0, "-"
	for i := 0; i < tries && float64(time.Now().Unix()) <= deadline; i++ {
		var problem string
		reply, err := client.Post(url, "application/octet-stream", bytes.NewReader(body))
		if err != nil {
			problem = err.Error()
		} else {
			_, err = io.Copy(io.Discard, reply.Body)
			reply.Body.Close()
			if reply.StatusCode != 200 {
				problem = "status " + strconv.Itoa(reply.StatusCode)
			} else if err != nil {
				problem = err.Error()
			}
		}
		if problem == "" {
			ok++
			continue
		}
		failed++
		if first == "-" {
			first = strings.ReplaceAll(problem, "\n", " ")
		}
	}
	fmt.Println(ok, failed, tries-ok-failed, first)
}
EOF

upload_curl() {
  local url=$1 file=$2 tries=$3 timeout=$4 deadline=$5 ok=0 failed=0 first=- code status i
  for ((i = 0; i < tries; i++)); do
    [ "$(date +%s)" -le "${deadline%.*}" ] || break
    status=0
    code=$(curl -sS -o /dev/null -w '%{http_code}' --max-time "$timeout" \
      -H 'Content-Type: application/octet-stream' --data-binary "@$file" "$url" \
      2>"$work/curl.err") || status=$?
    if [ "$status" = 0 ] && [ "$code" = 200 ]; then
      ok=$((ok + 1))
      continue
    fi
    failed=$((failed + 1))
    [ "$first" != - ] || first="status $code, $(tr '\n' ' ' <"$work/curl.err")(exit $status)"
  done
  echo "$ok $failed $((tries - ok - failed)) $first"
}

# Starts the program and both proxies and waits until all four ports accept.
start_stack() {
  # shellcheck disable=SC2086 # SERVE_CMD is a command line
  (cd "$work/run" && PATH="$work/bin:$PATH" exec taskset -c "$cores" $SERVE_CMD \
    >>"$work/program.out" 2>>"$work/program.err") &
  pids+=($!)
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
  haproxy -db -f "$work/haproxy.cfg" 2>>"$work/haproxy.err" &
  pids+=($!)
  local port
  for port in 3001 3002 "$NGINX_PORT" "$HAPROXY_PORT"; do wait_port "$port" || return 1; done
}

restart_stack() {
  stop_all
  start_stack || { echo "FAIL: the program or a proxy did not start" >&2; exit 1; }
}

# The status of GET $1 within $2 seconds, 000 when none came.
get_status() {
  curl -s -o /dev/null -w '%{http_code}' --max-time "$2" "$1" || true
}

# Whether both ports still serve once a load has ended: a GET to each at once must be answered
# within 3 s, and half a second later both listen queues must be empty (nothing connects any
# more, so a port that accepts has taken every connection; one that stopped keeps them). Sets
# answer[port], queue[port] and backlog[port]; records the failures under the label $1 and
# returns 1 when a port fails.
declare -A answer queue backlog
check_ports() {
  local port get1 dead=0
  get_status "http://127.0.0.1:3001/test1" 3 >"$work/after3001" &
  get1=$!
  get_status "http://127.0.0.1:3002/test2" 3 >"$work/after3002" &
  wait "$get1" $! || true
  sleep 0.5
  ss -ltnH '( sport = :3001 or sport = :3002 )' | awk '{print $4, $2, $3}' >"$work/queues-after"
  for port in 3001 3002; do
    answer[$port]=$(cat "$work/after$port")
    read -r "queue[$port]" "backlog[$port]" \
      <<<"$(awk -v p=":$port" '$1 ~ p "$" {print $2, $3}' "$work/queues-after")"
    if [ "${answer[$port]}" != 200 ]; then
      dead=1
      fail "$1: port $port did not answer a GET within 3 s afterwards (status ${answer[$port]})"
    fi
    if [ "${queue[$port]:-?}" != 0 ]; then
      dead=1
      fail "$1: port $port's listen queue still holds ${queue[$port]:-?} connections" \
        "(backlog ${backlog[$port]:-?}) afterwards"
    fi
  done
  return "$dead"
}

# Distinct messages of nginx's error log (the time and connection numbers taken out).
nginx_errors() {
  sed -E 's/^[0-9/]+ [0-9:]+ \[([a-z]+)\] [0-9#]+: \*?[0-9]* ?/[\1] /; s/, client: .*//' \
    "$work/nginx/logs/error.log" 2>/dev/null | sort | uniq -c | sort -rn | head -5
}

echo "server: $SERVE_CMD on cores $cores; loads of ${LOAD_SECONDS}s; $TRIES tries per upload size and client"
echo "nginx on $NGINX_PORT and haproxy on $HAPROXY_PORT, each in front of 3001 and 3002"

echo
echo "== (a) wrk through each proxy, GET /test1 with keep-alive, ${LOAD_SECONDS}s per run"
echo "(then a direct GET to each port: its status and listen queue)"
printf '%-8s %6s %10s %10s %8s %-36s %-13s %-13s %s\n' proxy conns requests req/s non-2xx \
  "socket errors" "3001 after" "3002 after" result
for proxy in nginx haproxy; do
  port=$([ "$proxy" = nginx ] && echo "$NGINX_PORT" || echo "$HAPROXY_PORT")
  for conns in 64 512; do
    restart_stack
    : >"$work/nginx/logs/error.log"
    timeout -s INT $((LOAD_SECONDS + 10)) wrk -t4 -c"$conns" -d"${LOAD_SECONDS}s" \
      -s "$work/status.lua" "http://127.0.0.1:$port/test1" >"$work/wrk.txt" 2>&1 || true
    read -r requests rps bad errors <<<"$(awk '
      / requests in / {n = $1} /Requests\/sec/ {r = $2} /^non-2xx:/ {b = $2}
      /Socket errors/ {sub(/^ *Socket errors: */, ""); gsub(/ /, ""); e = $0}
      END {printf "%d %.0f %s %s\n", n, r, (b == "" ? "?" : b), (e == "" ? "none" : e)}' \
      "$work/wrk.txt")"
    result=ok
    if [ "$requests" = 0 ] || [ "$bad" != 0 ] || [ "$errors" != none ]; then
      result=FAIL
      fail "(a) $proxy at $conns connections: $requests requests, $bad non-2xx, socket errors $errors"
    fi
    check_ports "(a) $proxy at $conns connections" || result=FAIL
    printf '%-8s %6d %10d %10d %8s %-36s %-13s %-13s %s\n' "$proxy" "$conns" "$requests" "$rps" \
      "$bad" "$errors" "${answer[3001]} q${queue[3001]:-?}" "${answer[3002]} q${queue[3002]:-?}" \
      "$result"
    if [ "$result" = FAIL ] && [ "$proxy" = nginx ]; then nginx_errors | sed 's/^/    nginx: /'; fi
  done
done

echo
echo "== (b) POST uploads: failures / tries (a try fails without a 200, or on a client error)"
restart_stack
: >"$work/nginx/logs/error.log"
for mb in "${SIZES_MB[@]}"; do head -c $((mb * 1000000)) /dev/urandom >"$work/body$mb"; done
clients=(curl python)
if command -v go >/dev/null; then
  # Go's build cache where it can be written (a warm one saves most of the build), else a fresh one.
  gocache=${GOCACHE:-$(go env GOCACHE 2>/dev/null || true)}
  if [ -z "$gocache" ] || [ "$gocache" = off ] || ! mkdir -p "$gocache" 2>/dev/null ||
    [ ! -w "$gocache" ]; then
    gocache=$work/gocache
  fi
  if (cd "$work" && GOCACHE=$gocache GOFLAGS='' GOPROXY=off \
    timeout 120 go build -o "$work/upload-go" upload.go) >"$work/go-build.log" 2>&1; then
    clients+=(go)
  else
    fail "(b) the Go client did not build: $(head -3 "$work/go-build.log" | tr '\n' ' ')"
  fi
else
  echo "go is not installed: no uploads with Go's net/http client"
fi
deadline=$(($(date +%s) + UPLOAD_DEADLINE))
targets=("3001:http://127.0.0.1:3001/test1" "3002:http://127.0.0.1:3002/test2"
  "nginx:http://127.0.0.1:$NGINX_PORT/test1" "haproxy:http://127.0.0.1:$HAPROXY_PORT/test1")
header=$(printf '%-8s %-7s' target client)
for mb in "${SIZES_MB[@]}"; do header+=$(printf ' %9s' "$mb MB"); done
echo "$header"
: >"$work/first-errors"
not_run=0
for entry in "${targets[@]}"; do
  target=${entry%%:*} url=${entry#*:}
  for client in "${clients[@]}"; do
    row=$(printf '%-8s %-7s' "$target" "$client")
    for mb in "${SIZES_MB[@]}"; do
      # Python's timeout bounds each socket operation, not the try: the process gets a hard bound.
      bound=$((deadline - $(date +%s) + TRY_TIMEOUT + 5))
      line=$(case $client in
        curl) upload_curl "$url" "$work/body$mb" "$TRIES" "$TRY_TIMEOUT" "$deadline" ;;
        python) timeout -k 1 "$bound" python3 "$work/upload.py" "$url" "$work/body$mb" "$TRIES" \
          "$TRY_TIMEOUT" "$deadline" ;;
        go) timeout -k 1 "$bound" "$work/upload-go" "$url" "$work/body$mb" "$TRIES" "$TRY_TIMEOUT" \
          "$deadline" ;;
      esac 2>"$work/client.err") || true
      read -r ok failed notrun first <<<"$line"
      # A client that ended without its line of counts has failed every try.
      if ! [[ "$ok $failed $notrun" =~ ^[0-9]+\ [0-9]+\ [0-9]+$ ]]; then
        ok=0 failed=$TRIES notrun=0
        first="the client gave no result: $(tail -2 "$work/client.err" | tr '\n' ' ')"
      fi
      cell="$((failed + notrun))/$TRIES"
      if [ $((failed + notrun)) != 0 ] || [ "$ok" != "$TRIES" ]; then
        fail "(b) $target $client $mb MB: $failed of $TRIES failed, $notrun not run"
        [ "$notrun" = 0 ] || { cell+="*"; not_run=1; }
        echo "  $target $client $mb MB: $first" >>"$work/first-errors"
      fi
      row+=$(printf ' %9s' "$cell")
    done
    echo "$row"
  done
done
if [ -s "$work/first-errors" ]; then
  [ "$not_run" = 0 ] || echo "(* tries not run: the ${UPLOAD_DEADLINE}s deadline of the uploads had passed)"
  echo "first error of each failing cell:"
  cat "$work/first-errors"
  if [ -s "$work/nginx/logs/error.log" ]; then nginx_errors | sed 's/^/    nginx: /'; fi
fi
check_ports "(b) after the uploads" || echo "a port stopped serving during the uploads"

echo
echo "== (c) churn on both ports at once: ab -r -c 256 without keep-alive," \
  "$CHURN_ROUNDS rounds of ${LOAD_SECONDS}s, each on a fresh start"
printf '%-5s %-5s %10s %8s %8s %8s %10s %12s %s\n' round port requests req/s failed non-2xx \
  "max queue" "queue after" "GET after"
dead_rounds=0
for ((round = 1; round <= CHURN_ROUNDS; round++)); do
  restart_stack
  # The largest accept queue of each port while the churn lasts, sampled every 0.2 s.
  (
    for _ in $(seq $((LOAD_SECONDS * 5 + 10))); do
      ss -ltnH '( sport = :3001 or sport = :3002 )' | awk '{print $4, $2}'
      sleep 0.2
    done >"$work/queues"
  ) &
  sampler=$!
  for port in 3001 3002; do
    # -n after -t: otherwise -t stops at 50,000 requests.
    timeout -s INT $((LOAD_SECONDS + 10)) ab -r -c 256 -t "$LOAD_SECONDS" -n 100000000 -s 5 \
      "http://127.0.0.1:$port/test$((port - 3000))" >"$work/ab$port.txt" 2>&1 &
    pids+=($!)
  done
  wait "${pids[-2]}" "${pids[-1]}" || true
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  dead=0
  check_ports "(c) round $round" || dead=1
  for port in 3001 3002; do
    read -r requests rps failed non2xx <<<"$(awk '
      /^Complete requests:/ {n = $3} /^Requests per second:/ {r = $4} /^Failed requests:/ {f = $3}
      /^Non-2xx responses:/ {b = $3}
      END {printf "%d %.0f %d %d\n", n, r, f, b}' "$work/ab$port.txt")"
    peak=$(awk -v p=":$port" '$1 ~ p "$" && $2 > m {m = $2} END {print m + 0}' "$work/queues")
    printf '%-5s %-5s %10d %8d %8d %8d %10d %12s %s\n' "$round" "$port" "$requests" "$rps" \
      "$failed" "$non2xx" "$peak" "${queue[$port]:-?}/${backlog[$port]:-?}" "${answer[$port]}"
    if [ "$requests" = 0 ] || [ "$failed" != 0 ] || [ "$non2xx" != 0 ]; then
      fail "(c) round $round: port $port: $requests requests completed, $failed failed," \
        "$non2xx non-2xx"
    fi
  done
  dead_rounds=$((dead_rounds + dead))
done
echo "a port stopped accepting in $dead_rounds of $CHURN_ROUNDS rounds"

stop_all
unexpected=$(grep -vE "Test server is running at|AppRunner stopped" "$work/program.err" || true)
[ -z "$unexpected" ] || fail "the program logged: $(head -3 <<<"$unexpected" | tr '\n' ' ')"
echo
if [ ${#failures[@]} -gt 0 ]; then
  echo "FAILED: ${#failures[@]} checks"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "PASS"
