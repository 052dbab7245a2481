#!/usr/bin/env bash
# The test server, on each of its event loops, against nginx and against null_server (a server
# that does no HTTP work: the ceiling of these cores, on epoll and on io_uring), in a private
# network namespace on loopback.
#
# All servers get the same cores (CORES); wrk drives GET /test1 with keep-alive from other cores
# (WRK_CPUS) at each count of CONNS connections. The servers take turns in ROUNDS interleaved
# rounds (at least 3; the order rotates each round), each run a freshly started server for
# DURATION seconds. Two measures per run:
#   req/s        what wrk completed, divided by the run's length;
#   CPU/req      the server's CPU time (user + system, every thread of its processes: the sum of
#                their /proc/<pid>/task/<tid>/schedstat run times, in ns) over the span of the wrk
#                run, divided by the requests wrk completed. It counts only the server's own
#                time, so time that the client or other programs take from the machine, which
#                moves req/s, moves it far less. "usr" is the user share of that time, "cores"
#                (per run) the cores it kept busy on average.
# The table gives, per server and connection count, the medians with their spread (min-max of
# the rounds), p50, p99, p99.9 and the slowest request (max: the tail where a few slow requests
# show that p99 hides), and the ratios to REF (null_server by default): the ratio of the
# medians, and in brackets the min-max of the ratios of the same round, where the noise that a
# round shares with its neighbours cancels. "xnginx" is req/s over nginx's.
#
# System calls per request come from one more run per server and connection count: perf counts
# the raw_syscalls:sys_enter tracepoint on every thread of the server's processes for exactly the
# span of the wrk run, divided by the requests wrk completed in it (so connection set-up is
# included, about 5 calls per connection). The same tracepoint filtered to the io_uring_enter
# call (id 426 on x86-64, arm64 and the other architectures of the common table) counts, in the
# same run, how many of those calls are io_uring_enter: a completion-based loop's waits and
# submissions. They are kept apart from the rounds because the tracepoint slows the server it
# counts. Then IDLE idle keep-alive connections are opened to each server and its memory per idle
# connection is reported.
#
# Every server is started once before the rounds; one that does not come up (a loop this build
# or kernel lacks) is left out, with the end of its log. The rounds go to OUT.tsv as they are
# run (a row per run: the medians are computed from them), the system call figures to
# OUT-calls.tsv, and bench/http_chart.py draws OUT.tsv as OUT.svg: req/s and CPU time per request
# against connections, a line per server through the medians, the spread as bars, a pair of
# panels per core count. `python3 bench/http_chart.py OUT.tsv` draws saved results again.
#
# SCALE=1 instead runs the rounds on SCALE_CORES server cores (1 2 4 8) at SCALE_CONNS (256 1024)
# connections, wrk on up to WRK_MAX of the remaining cores, and gives the table per core count.
#
# Knobs (defaults in brackets):
#   CONNS       connection counts ["64 256 1024 4096"]
#   ROUNDS      interleaved rounds [5]          DURATION   seconds per run [10]
#   CORES       server cores: a list for taskset ("0,1", "2-5", "3-3") or a count (2: the first 2) [2]
#   WRK_CPUS    wrk's cores [up to WRK_MAX (8) cores not in CORES]; WRK_THREADS [one per core]
#   SERVERS     ["ours:epoll ours:completion nginx null null:uring"]; "ours" is SERVE_CMD with the
#               program's own choice of event loop, "ours:LOOP" the same with --loop LOOP (epoll,
#               completion or best) given to http_serve; "null" is null_server on epoll,
#               "null:uring" on io_uring, and "null:exclusive,edge,256" runs it with those
#               arguments (see bench/null_server.cpp); "before" the BEFORE build, "bin:PATH"
#               another http_serve binary (shown by its file name)
#   BEFORE      another http_serve binary, added to SERVERS as "before"
#   REF         the server the ratios are to [null]
#   SYSCALLS    0 skips the system call runs [1]; IDLE idle connections, 0 skips [10000]
#   SCALE       1: the scaling mode above [0]; SCALE_CORES ["1 2 4 8"]; SCALE_CONNS ["256 1024"]
#   NICE        niceness of the servers and wrk [0]; -20 on a busy machine puts them ahead of
#               other work on their cores, which otherwise moves both measures
#   OUT         where the results and the chart go, without the extension [build/bench/http_bench]:
#               OUT.tsv, OUT-calls.tsv and OUT.svg
# The time it takes is printed first (it is bounded: every run lasts DURATION s plus start-up).
#
#   bench/http_bench.sh                       # build/bench binaries
#   DURATION=5 ROUNDS=5 CONNS="256 1024" SYSCALLS=0 IDLE=0 bench/http_bench.sh
#   BEFORE=/path/to/older/http_serve bench/http_bench.sh    # adds a "before" row: same rounds
#   SCALE=1 DURATION=5 bench/http_bench.sh    # 1, 2, 4, 8 server cores
#   SERVERS="null null:exclusive,level,256 null:reuseport,edge,256" CONNS=1024 bench/http_bench.sh
#   SERVERS="ours:epoll ours:completion" REF=ours:epoll bench/http_bench.sh  # the loops alone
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
ROUNDS=${ROUNDS:-5}
CORES=${CORES:-${SERVER_CPUS:-2}}
WRK_MAX=${WRK_MAX:-8}
IDLE=${IDLE:-10000}
SYSCALLS=${SYSCALLS:-1}
SCALE=${SCALE:-0}
REF=${REF:-null}
NICE=${NICE:-0}
OUT=${OUT:-$BUILD/http_bench}
read -ra CONNS <<<"${CONNS:-64 256 1024 4096}"
read -ra servers <<<"${SERVERS:-ours:epoll ours:completion nginx null null:uring}"
[ -n "$BEFORE" ] && servers+=(before)
NGINX_PORT=8081
NULL_PORT=8082  # as many digits as PORT, so its reply is as long as ours

[ "$ROUNDS" -ge 3 ] || { echo "ROUNDS must be at least 3 for a median" >&2; exit 2; }
# A bare number is a count of cores; core 0 alone is the list 0-0.
[ "$CORES" != 0 ] || { echo "CORES=0: a count must be at least 1 (core 0 alone: CORES=0-0)" >&2; exit 2; }
[ "$NICE" = 0 ] || renice -n "$NICE" -p $$ >/dev/null  # inherited by everything started here

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || stop_pids "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

cpu_count() { taskset -c "$1" nproc; }

# A core list for taskset: the list given, or the first N online cores for a count N.
core_list() {
  if [[ $1 =~ ^[0-9]+$ ]]; then echo "0-$(($1 - 1))"; else echo "$1"; fi
}

# Up to WRK_MAX online cores outside the list $1, as a list.
other_cores() {
  local online
  online=$(taskset -c -p $$ | sed 's/.*: //')
  python3 - "$online" "$1" "$WRK_MAX" <<'EOF'
import sys
def expand(text):
    out = []
    for part in text.split(','):
        lo, _, hi = part.partition('-')
        out += range(int(lo), int(hi or lo) + 1)
    return out
taken = set(expand(sys.argv[2]))
free = [c for c in expand(sys.argv[1]) if c not in taken][:int(sys.argv[3])]
print(','.join(map(str, free)))
EOF
}

port_of() {
  case $1 in
    ours | ours:* | before | bin:*) echo "$PORT" ;;
    nginx) echo "$NGINX_PORT" ;;
    null*) echo "$NULL_PORT" ;;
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

# Starts server $1 on cores $2 and waits until it accepts and its workers are up; fails when it
# ends first, or logs that it cannot listen.
start_server() {
  local args command
  read -ra command <<<"$SERVE_CMD"
  # shellcheck disable=SC2086 # args is a list of words
  case $1 in
    ours) taskset -c "$2" "${command[@]}" 2>"$work/serve.log" & ;;
    ours:*)
      taskset -c "$2" "${command[0]}" --loop "${1#ours:}" "${command[@]:1}" 2>"$work/serve.log" &
      ;;
    before) taskset -c "$2" "$BEFORE" "$PORT" 2>"$work/serve.log" & ;;
    bin:*) taskset -c "$2" "${1#bin:}" "$PORT" 2>"$work/serve.log" & ;;
    null) taskset -c "$2" "$NULL_SERVER" "$NULL_PORT" 2>"$work/serve.log" & ;;
    null:*)
      args=${1#null:}
      taskset -c "$2" "$NULL_SERVER" "$NULL_PORT" ${args//,/ } 2>"$work/serve.log" &
      ;;
    nginx)
      write_nginx_conf "$2"
      taskset -c "$2" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/serve.log" &
      ;;
  esac
  server_pid=$!
  local port
  port=$(port_of "$1")
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      sleep 0.3
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || return 1
    grep -q "listen tcp :$port:" "$work/serve.log" 2>/dev/null && return 1
    sleep 0.05
  done
  return 1
}

# Stops the server and waits until its port is free: a ring's sockets are let go a few ms after
# its process has ended, and the next server listens on the same port.
stop_server() {
  stop_pids "$server_pid"
  server_pid=""
  wait_port_free "$NULL_PORT" "$PORT" "$NGINX_PORT"
}

# Starts server $1 on cores $2 as start_server does, and ends the run when it does not come up.
start_or_fail() {
  start_server "$1" "$2" && return 0
  echo "$1 did not start on port $(port_of "$1"); its log ends:" >&2
  tail -n 3 "$work/serve.log" >&2
  exit 1
}

# Starts every server once; those that do not come up are left out of the run, with why.
probe_servers() {
  local name kept=()
  for name in "${servers[@]}"; do
    if start_server "$name" "$1"; then
      kept+=("$name")
    else
      echo "$name does not start; left out. Its log ends:"
      tail -n 3 "$work/serve.log" | sed 's/^/  /'
    fi
    stop_server
  done
  servers=("${kept[@]}")
  [ ${#servers[@]} -gt 0 ] || { echo "no server starts" >&2; exit 1; }
}

# "run-time-ns user-ticks system-ticks" summed over every thread of the processes given.
cpu_sample() {
  local pid ns=0 user=0 system=0 t stat
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*/schedstat; do
      read -r stat _ 2>/dev/null <"$t" && ns=$((ns + stat))
    done
    # Fields 14 and 15 of the process (after the parenthesised name): its threads' user and
    # system time in clock ticks.
    t=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12, $13}')
    t=${t:-0 0}
    user=$((user + ${t% *})) system=$((system + ${t#* }))
  done
  echo "$ns $user $system"
}

# wrk at $3 connections on port $2 from cores $1, output in $work/wrk.txt; the rest of the
# arguments come before it (perf).
wrk_run() {
  local cores=$1 port=$2 conns=$3
  shift 3
  "$@" taskset -c "$cores" wrk -t"${WRK_THREADS:-$(cpu_count "$cores")}" -c"$conns" \
    -d"${DURATION}s" --latency -s bench/latency_tail.lua "http://127.0.0.1:$port/test1" \
    >"$work/wrk.txt"
}

# "req/s p50 p99 requests errors p99.9 max" of the last wrk run; latencies in microseconds, errors
# "-" or what wrk reported.
wrk_figures() {
  awk 'function us(v) {
         if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000
         if (v ~ /m$/) return v * 60e6; return v * 1e6 }
       /Requests\/sec/ {rps = $2} /^ +50%/ {p50 = us($2)} /^ +99%/ {p99 = us($2)}
       / requests in / {requests = $1}
       /^tail / {for (i = 2; i <= NF; i++) {split($i, kv, "="); tail[kv[1]] = us(kv[2])}}
       /Non-2xx|Socket errors/ {gsub(/[ ,]+/, "_"); bad = bad $0}
       END {printf "%.0f %.0f %.0f %d %s %.0f %.0f\n", rps, p50, p99, requests,
              bad == "" ? "-" : bad, tail["p99.9"], tail["max"]}' \
    "$work/wrk.txt"
}

ms() { awk -v us="$1" 'BEGIN {printf "%.2fms", us / 1000}'; }

# Median, minimum and maximum of the numbers on stdin.
stats() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "nan nan nan"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    print m, v[1], v[NR] }'
}

# Runs ROUNDS interleaved rounds on server cores $1, wrk on cores $2, at the connection counts
# that follow; each run adds "cores round server conns req/s p50 p99 cpu-ns requests user-ticks
# system-ticks errors p99.9 max" to $work/results.
rounds() {
  local cores=$1 wrk_cores=$2 round conns i name pids before after rps p50 p99 requests bad p999
  local max
  shift 2
  for ((round = 0; round < ROUNDS; round++)); do
    for conns in "$@"; do
      for ((i = 0; i < ${#servers[@]}; i++)); do
        name=${servers[(i + round) % ${#servers[@]}]}
        start_or_fail "$name" "$cores"
        read -ra pids <<<"$(with_children "$server_pid" | xargs)"
        before=$(cpu_sample "${pids[@]}")
        wrk_run "$wrk_cores" "$(port_of "$name")" "$conns"
        sleep 0.2 # the closes of wrk's connections belong to the run
        after=$(cpu_sample "${pids[@]}")
        stop_server
        read -r rps p50 p99 requests bad p999 max <<<"$(wrk_figures)"
        read -r cpu user system <<<"$(awk -v b="$before" -v a="$after" 'BEGIN {
          split(b, x, " "); split(a, y, " "); print y[1] - x[1], y[2] - x[2], y[3] - x[3] }')"
        echo "$cores $round $name $conns $rps $p50 $p99 $cpu $requests $user $system $bad $p999 $max" \
          >>"$work/results"
        echo "$cores $round $name $conns $rps $p50 $p99 $cpu $requests $user $system $bad $p999 $max" |
          tr ' ' '\t' >>"$OUT.tsv"
        printf 'round %d %5d %-24s %8d req/s %7.3f us/req %5.2f cores usr %3.0f%%  p50 %8s  p99 %8s  p99.9 %8s  max %8s%s\n' \
          $((round + 1)) "$conns" "${name##*/}" "$rps" \
          "$(awk -v c="$cpu" -v r="$requests" 'BEGIN {print (r > 0 ? c / r / 1000 : 0)}')" \
          "$(awk -v c="$cpu" -v d="$DURATION" 'BEGIN {print c / 1e9 / d}')" \
          "$(awk -v u="$user" -v s="$system" 'BEGIN {print (u + s > 0 ? 100 * u / (u + s) : 0)}')" \
          "$(ms "$p50")" "$(ms "$p99")" "$(ms "$p999")" "$(ms "$max")" \
          "$([ "$bad" = - ] || echo "  $bad")"
      done
    done
  done
}

# Per-round values of server $2 at $3 connections on cores $1: "round req/s cpu-us/req p50 p99
# usr-share errors p99.9 max".
values_of() {
  awk -v k="$1" -v s="$2" -v c="$3" '$1 == k && $3 == s && $4 == c {
    u = $10 + $11
    printf "%d %s %.4f %s %s %.3f %s %s %s\n", $2, $5, ($9 > 0 ? $8 / $9 / 1000 : 0), $6, $7,
      (u > 0 ? $10 / u : 0), $12, $13, $14 }' "$work/results"
}

# Per-round ratio of column $4 of values_of for server $2 against REF, at $3 connections, cores $1
# (the joined line holds the round, then the other columns of each side).
round_ratios() {
  join <(values_of "$1" "$2" "$3" | sort -k1,1) <(values_of "$1" "$REF" "$3" | sort -k1,1) |
    awk -v f="$4" '{r = $(f + (NF - 1) / 2); print (r > 0 ? $f / r : 0)}'
}

# The table of the rounds run on cores $1 at the connection counts that follow.
table() {
  local cores=$1 conns name rps rps_lo rps_hi cpu cpu_lo cpu_hi ref_rps ref_cpu nginx_rps errors
  local rr_lo rr_hi cr_lo cr_hi
  shift
  echo
  echo "medians of $ROUNDS rounds, ${DURATION}s each, server cores $cores ($(cpu_count "$cores"))," \
    "spread min-max; ratios to $REF: of the medians [min-max of the same round's]"
  printf '%-24s %5s %22s %17s %20s %15s %4s %9s %9s %9s %9s %9s %s\n' server conns \
    "req/s (min-max)" "ratio" "CPU us/req (min-max)" "ratio" usr p50 p99 p99.9 max xnginx errors
  for conns in "$@"; do
    read -r ref_rps _ <<<"$(values_of "$cores" "$REF" "$conns" | cut -d' ' -f2 | stats)"
    read -r ref_cpu _ <<<"$(values_of "$cores" "$REF" "$conns" | cut -d' ' -f3 | stats)"
    read -r nginx_rps _ <<<"$(values_of "$cores" nginx "$conns" | cut -d' ' -f2 | stats)"
    for name in "${servers[@]}"; do
      read -r rps rps_lo rps_hi <<<"$(values_of "$cores" "$name" "$conns" | cut -d' ' -f2 | stats)"
      read -r cpu cpu_lo cpu_hi <<<"$(values_of "$cores" "$name" "$conns" | cut -d' ' -f3 | stats)"
      read -r _ rr_lo rr_hi <<<"$(round_ratios "$cores" "$name" "$conns" 2 | stats)"
      read -r _ cr_lo cr_hi <<<"$(round_ratios "$cores" "$name" "$conns" 3 | stats)"
      errors=$(values_of "$cores" "$name" "$conns" | awk '$7 != "-"' | wc -l)
      printf '%-24s %5d %8.0f (%5.0f-%5.0fk) %4.2f [%4.2f-%4.2f] %6.3f (%5.3f-%5.3f) %4.2f [%4.2f-%4.2f] %3.0f%% %9s %9s %9s %9s %9s %s\n' \
        "${name##*/}" "$conns" "$rps" "$(awk -v v="$rps_lo" 'BEGIN {print v / 1000}')" \
        "$(awk -v v="$rps_hi" 'BEGIN {print v / 1000}')" \
        "$(awk -v a="$rps" -v b="$ref_rps" 'BEGIN {print (b + 0 > 0 ? a / b : 0)}')" "$rr_lo" "$rr_hi" \
        "$cpu" "$cpu_lo" "$cpu_hi" \
        "$(awk -v a="$cpu" -v b="$ref_cpu" 'BEGIN {print (b + 0 > 0 ? a / b : 0)}')" "$cr_lo" "$cr_hi" \
        "$(values_of "$cores" "$name" "$conns" | cut -d' ' -f6 | stats | awk '{print 100 * $1}')" \
        "$(ms "$(values_of "$cores" "$name" "$conns" | cut -d' ' -f4 | stats | cut -d' ' -f1)")" \
        "$(ms "$(values_of "$cores" "$name" "$conns" | cut -d' ' -f5 | stats | cut -d' ' -f1)")" \
        "$(ms "$(values_of "$cores" "$name" "$conns" | cut -d' ' -f8 | stats | cut -d' ' -f1)")" \
        "$(ms "$(values_of "$cores" "$name" "$conns" | cut -d' ' -f9 | stats | cut -d' ' -f1)")" \
        "$(awk -v a="$rps" -v b="${nginx_rps:-0}" 'BEGIN {if (b > 0 && b != "nan") printf "%.2f", a / b; else print "-"}')" \
        "$([ "$errors" = 0 ] && echo - || echo "in $errors of $ROUNDS runs")"
    done
  done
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

# The core sets of this run: one, or the scaling series.
core_sets=()
if [ "$SCALE" = 1 ]; then
  for n in ${SCALE_CORES:-1 2 4 8}; do core_sets+=("$(core_list "$n")"); done
  read -ra CONNS <<<"${SCALE_CONNS:-256 1024}"
  SYSCALLS=0 IDLE=0
else
  core_sets=("$(core_list "$CORES")")
fi

# All system calls, and io_uring_enter alone (the tracepoint filtered by the call's id).
perf_events=(-e raw_syscalls:sys_enter -e raw_syscalls:sys_enter --filter "id == 426")
perf_works=1
perf stat "${perf_events[@]}" -o /dev/null true 2>/dev/null || perf_works=0
[ "$SYSCALLS" = 1 ] && [ "$perf_works" = 0 ] && SYSCALLS=0 &&
  echo "perf cannot count raw_syscalls:sys_enter (filtered) here: no system call figures"

probe_servers "${core_sets[0]}"
[[ " ${servers[*]} " == *" $REF "* ]] || echo "$REF, the reference, is not among the servers: no ratios"
runs=$((${#core_sets[@]} * ROUNDS * ${#CONNS[@]} * ${#servers[@]}))
calls_runs=$([ "$SYSCALLS" = 1 ] && echo $((${#CONNS[@]} * ${#servers[@]})) || echo 0)
idle_s=$([ "$IDLE" -gt 0 ] && echo $((${#servers[@]} * 12)) || echo 0)
total=$(((runs + calls_runs) * (DURATION + 1) + idle_s))
echo "$runs runs + $calls_runs system call runs of ${DURATION}s, $idle_s s of idle connections:" \
  "about $((total / 60)) min $((total % 60)) s (until $(date -d "+$total sec" +%H:%M:%S))"
echo "servers: ${servers[*]}; connections: ${CONNS[*]}; ratios to $REF; niceness $NICE"
[ -n "$BEFORE" ] && echo "before: $BEFORE"
: >"$work/results"
mkdir -p "$(dirname "$OUT")"
rm -f "$OUT-calls.tsv" "$OUT.svg"
{
  echo "# bench/http_bench.sh $(date -u +%Y-%m-%dT%H:%M:%SZ) duration=${DURATION}s rounds=$ROUNDS" \
    "niceness=$NICE ref=$REF"
  printf '%s\t' cores round server conns rps p50_us p99_us cpu_ns requests user_ticks \
    system_ticks errors p999_us
  printf 'max_us\n'
} >"$OUT.tsv"
for cores in "${core_sets[@]}"; do
  wrk_cores=${WRK_CPUS:-$(other_cores "$cores")}
  echo "server cores: $cores ($(cpu_count "$cores")); wrk: ${WRK_THREADS:-$(cpu_count "$wrk_cores")}" \
    "threads on $wrk_cores; ${DURATION}s per run; $ROUNDS rounds"
  rounds "$cores" "$wrk_cores" "${CONNS[@]}"
done

: >"$work/calls"
if [ "$SYSCALLS" = 1 ]; then
  cores=${core_sets[0]}
  wrk_cores=${WRK_CPUS:-$(other_cores "$cores")}
  echo "system calls per request (perf raw_syscalls:sys_enter on the server's threads;" \
    "io_uring_enter: the same filtered to that call)"
  printf 'conns\tserver\tcalls\tio_uring_enter\trequests\n' >"$OUT-calls.tsv"
  for conns in "${CONNS[@]}"; do
    for name in "${servers[@]}"; do
      start_or_fail "$name" "$cores"
      pid_list=$(with_children "$server_pid" | paste -sd,)
      wrk_run "$wrk_cores" "$(port_of "$name")" "$conns" \
        perf stat "${perf_events[@]}" -p "$pid_list" -x, -o "$work/perf.txt" --
      stop_server
      read -r _ _ _ requests _ <<<"$(wrk_figures)"
      # The unfiltered count comes first, the filtered one second.
      read -r calls uring <<<"$(awk -F, '/raw_syscalls/ {printf "%s ", $1}' "$work/perf.txt")"
      per=$(awk -v c="$calls" -v r="$requests" 'BEGIN {printf "%.2f", (r > 0 ? c / r : 0)}')
      uring_per=$(awk -v c="$uring" -v r="$requests" 'BEGIN {printf "%.2f", (r > 0 ? c / r : 0)}')
      echo "$name $conns $per $uring_per" >>"$work/calls"
      printf '%s\t%s\t%s\t%s\t%s\n' "$conns" "$name" "$calls" "$uring" "$requests" >>"$OUT-calls.tsv"
      printf '%5d %-24s %10s calls / %9s requests = %s, io_uring_enter %s\n' "$conns" \
        "${name##*/}" "$calls" "$requests" "$per" "$uring_per"
    done
  done
fi

if [ "$IDLE" -gt 0 ]; then
  echo "memory per idle keep-alive connection ($IDLE connections)"
  for name in "${servers[@]}"; do
    start_or_fail "$name" "${core_sets[0]}"
    printf "%-24s " "${name##*/}:"
    idle_bytes "$(port_of "$name")"
    stop_server
  done
fi

for cores in "${core_sets[@]}"; do table "$cores" "${CONNS[@]}"; done
if [ -s "$work/calls" ]; then
  echo
  echo "system calls per request"
  printf '%-24s %5s %9s %15s\n' server conns calls io_uring_enter
  for conns in "${CONNS[@]}"; do
    awk -v c="$conns" '$2 == c {printf "%-24s %5d %9s %15s\n", $1, $2, $3, $4}' "$work/calls"
  done
fi
echo
echo "rounds: $(realpath "$OUT.tsv")"
[ ! -s "$OUT-calls.tsv" ] || echo "system calls: $(realpath "$OUT-calls.tsv")"
if python3 bench/http_chart.py "$OUT.tsv" "$OUT.svg"; then
  echo "chart: $(realpath "$OUT.svg")"
fi
