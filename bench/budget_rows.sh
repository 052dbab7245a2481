#!/usr/bin/env bash
# What clients that do not read make the program hold with its default budget, in a private
# network namespace whose loopback has an Ethernet MTU (1500), so that the socket buffers hold
# about what a real link's would. The program runs on SERVER_CPUS from a fresh temporary
# directory with the repository's assets/config/config.yaml, started anew for each row; the
# clients (bench/budget_clients.py, on CLIENT_CPUS) talk to port 3001:
#
#   redirect  260 clients: GET // with 1,000,000 bytes of 0x80 in the path (a 301 whose Location
#             percent-encodes them, about 3 MB), not reading
#   host      100 clients: a Host field of 1,000,000 bytes, which the reply echoes, not reading
#   pad       100 clients: an X-Pad field of 1,000,000 bytes, not reading
#   pipeline  2,000 clients: 2,000 pipelined GET /test1 each, reading 1 byte a second while held
#             (HOLD_READ=0: not at all)
#   heads     19,000 clients: an unfinished head of HEAD_BYTES (16,000) bytes each, waiting
#
# Per row: the program's RSS after start ("before"), the highest RSS sampled every 0.1 s while
# the clients send and hold (HOLD seconds after the last byte went out or stalled), and AFTER
# seconds after the clients, released, have read every reply and closed ("after"); the peak
# above "before" per client; and whether every client got all its replies, checked in full.
# Client counts above what the descriptor limit allows are cut to it (the table shows the count
# used). Every phase is bounded: a client gives up after LIMIT seconds per phase. RUNS (1) repeats
# every row, the programs taking turns; the table of each program at the end lists a row's runs
# together.
#
#   bench/budget_rows.sh
#   BEFORE=/tmp/old/build/release/bin/routerlab bench/budget_rows.sh   # a table for each
#   ROWS="pipeline heads" HEADS=5000 bench/budget_rows.sh
#   RUNS=3 ROWS=pipeline PIPELINE=10000 HOLD_READ=0 bench/budget_rows.sh
#   ROWS=heads HEAD_BYTES=24000 bench/budget_rows.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
enter_netns "$0" "$@"
ip link set lo mtu 1500
cd "$(dirname "$0")/.."
raise_file_limit

PROGRAM=${PROGRAM:-build/release/bin/routerlab}
BEFORE=${BEFORE:-}
CLIENT=${CLIENT:-bench/budget_clients.py}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
ROWS=${ROWS:-redirect host pad pipeline heads}
HOLD=${HOLD:-5}
AFTER=${AFTER:-5}
LIMIT=${LIMIT:-120}
RUNS=${RUNS:-1}
HOLD_READ=${HOLD_READ:-1}
REDIRECT=${REDIRECT:-260} HOST=${HOST:-100} PAD=${PAD:-100}
PIPELINE=${PIPELINE:-2000} HEADS=${HEADS:-19000} HEAD_BYTES=${HEAD_BYTES:-16000}
PORT=3001

programs=("$(realpath "$PROGRAM")")
[ -z "$BEFORE" ] || programs+=("$(realpath "$BEFORE")")
config=$(realpath assets/config/config.yaml)

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || stop_pids "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

start_program() {
  rm -rf "$work/run"
  mkdir -p "$work/run/assets/config"
  cp "$config" "$work/run/assets/config/"
  (cd "$work/run" && exec taskset -c "$SERVER_CPUS" "$1" >"$work/program.log" 2>&1) &
  server_pid=$!
  wait_port 3001
  wait_port 3002
  sleep 1
}

stop_program() {
  stop_pids "$server_pid"
  server_pid=""
}

mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# Clients each connection of the program may take: its descriptor limit, less some for its
# listeners, the client's own and the shell's.
max_clients() { echo $(($(ulimit -n) - 64)); }

# The highest RSS of the program sampled every 0.1 s until the file $1 holds a line matching $2
# (at most $3 seconds); keeps it in $peak.
peak=0
sample_until() {
  local kib deadline=$((SECONDS + $3))
  while ! grep -q "$2" "$1" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
    kib=$(rss_kib "$server_pid")
    [ "$kib" -le "$peak" ] || peak=$kib
    sleep 0.1
  done
}

# Runs row $1 with $2 clients against the running program; prints its line of the table.
run_row() {
  local row=$1 clients=$2 before after client_pid answered alive flags=()
  [ "$row" = pipeline ] && [ "$HOLD_READ" = 1 ] && flags=(--hold-read)
  [ "$row" = heads ] && flags=(--head-bytes "$HEAD_BYTES")
  before=$(rss_kib "$server_pid")
  peak=$before
  : >"$work/client.txt"
  exec 4> >(exec taskset -c "$CLIENT_CPUS" python3 "$CLIENT" "$row" "$PORT" "$clients" \
    --limit "$LIMIT" "${flags[@]}" >"$work/client.txt" 2>&1)
  client_pid=$!
  sample_until "$work/client.txt" '^ready' $((LIMIT + 10))
  sample_until /dev/null never "$HOLD"
  exec 4>&-
  # The clients read everything and close; then the program has AFTER seconds to trim.
  for _ in $(seq $(((LIMIT + 10) * 10))); do
    grep -q '^done' "$work/client.txt" && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_pids "$client_pid"
  sleep "$AFTER"
  after=$(rss_kib "$server_pid")
  alive=yes
  kill -0 "$server_pid" 2>/dev/null || alive="no (the program ended)"
  answered=$(grep -q '^done: \([0-9]*\) of \1 answered in full$' "$work/client.txt" && echo yes ||
    echo no)
  printf '%-9s %7d %8s %8s %8s %12.1f   %-4s %s\n' "$row" "$clients" "$(mib "$before")" \
    "$(mib "$peak")" "$(mib "$after")" "$(awk -v p="$peak" -v b="$before" -v n="$clients" \
    'BEGIN {print (p - b) / n}')" "$answered" \
    "$(grep -v '^ready' "$work/client.txt" | tr '\n' ' ')$([ "$alive" = yes ] || echo "$alive")"
}

count_of() {
  local n
  case $1 in
    redirect) n=$REDIRECT ;;
    host) n=$HOST ;;
    pad) n=$PAD ;;
    pipeline) n=$PIPELINE ;;
    heads) n=$HEADS ;;
    *) echo "unknown row $1" >&2 && exit 2 ;;
  esac
  [ "$n" -le "$(max_clients)" ] || n=$(max_clients)
  echo "$n"
}

echo "loopback MTU $(ip -o link show lo | sed "s/.* mtu \([0-9]*\).*/\1/"), descriptor limit $(ulimit -n);" \
  "program on cores $SERVER_CPUS, clients on $CLIENT_CPUS; hold ${HOLD}s, after ${AFTER}s;" \
  "$RUNS run(s), programs interleaved"
for ((run = 1; run <= RUNS; run++)); do
  for row in $ROWS; do
    for ((i = 0; i < ${#programs[@]}; i++)); do
      start_program "${programs[i]}"
      run_row "$row" "$(count_of "$row")" | tee -a "$work/table.$i"
      stop_program
    done
  done
done
for ((i = 0; i < ${#programs[@]}; i++)); do
  echo
  echo "${programs[i]}"
  printf '%-9s %7s %8s %8s %8s %12s   %-4s %s\n' row clients before peak after \
    "KiB/client" "all" "(RSS in MiB; peak above before per client; every reply in full)"
  for row in $ROWS; do grep "^$row " "$work/table.$i" || true; done
done
