#!/usr/bin/env bash
# Load and soak of both test servers, in a private network namespace on loopback.
#
# 1. IDLE (10,000) keep-alive connections to each server at once, each with one checked request.
# 2. SOAK_SECONDS (120) of mixed traffic: wrk on both servers (every body checked) while hostile
#    clients send malformed requests, oversized heads, bodies cut short, pipelined bursts and
#    drop connections mid-reply. Every well-formed request must get a correct reply, the
#    process must live, and its memory must come back to within 10% of its idle level.
#
#   bench/http_soak.sh
#   SOAK_SECONDS=30 IDLE=2000 BUILD=build/release bench/http_soak.sh
#   SERVE_CMD="/path/to/program" bench/http_soak.sh   # any program serving ports 3001 and 3002
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
enter_netns "$0" "$@"
cd "$(dirname "$0")/.."
raise_file_limit

BUILD=${BUILD:-build/bench}
[ -n "${SERVE_CMD:-}" ] && SERVE_CMD_CUSTOM=1
SERVE_CMD=${SERVE_CMD:-"$BUILD/bin/http_serve 3001 3002"}
LOAD=${LOAD:-$BUILD/bin/http_load}
IDLE=${IDLE:-10000}
SOAK_SECONDS=${SOAK_SECONDS:-120}
HOSTILE_THREADS=${HOSTILE_THREADS:-8}

work=$(mktemp -d)
server_pids=()
cleanup() {
  stop_pids "${server_pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

servers_rss() { rss_kib "${server_pids[@]}"; }
alive() {
  local pid
  for pid in "${server_pids[@]}"; do kill -0 "$pid" 2>/dev/null || return 1; done
}
fail() {
  echo "FAIL: $*"
  exit 1
}

# Checks every reply body: "<host>/<path> OK\n" for the Host wrk sends.
cat >"$work/check.lua" <<'EOF'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0 end
function response(status, headers, body)
  if status ~= 200 or body ~= wrk.headers["Host"] .. wrk.path .. " OK\n" then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("bad") end
  io.write(string.format("wrong bodies: %d\n", total))
end
EOF

# One process holds both servers, unless the descriptor limit cannot take both servers' idle
# connections at once; then each server gets a process of its own.
if [ -z "${SERVE_CMD_CUSTOM:-}" ] && [ "$(ulimit -n)" -lt $((2 * IDLE + 512)) ]; then
  echo "open-file limit $(ulimit -n) < $((2 * IDLE + 512)): one process per server"
  "$BUILD/bin/http_serve" 3001 2>"$work/serve.log" &
  server_pids+=($!)
  "$BUILD/bin/http_serve" 3002 2>>"$work/serve.log" &
  server_pids+=($!)
else
  # shellcheck disable=SC2086
  $SERVE_CMD 2>"$work/serve.log" &
  server_pids+=($!)
fi
wait_port 3001 || fail "port 3001 never opened"
wait_port 3002 || fail "port 3002 never opened"
sleep 1
cold=$(servers_rss)
echo "started: RSS ${cold} KiB"

echo "== $IDLE idle keep-alive connections to each server at once"
exec 4> >("$LOAD" idle 3001 "$IDLE" >"$work/idle1.txt")
exec 5> >("$LOAD" idle 3002 "$IDLE" >"$work/idle2.txt")
for _ in $(seq 1200); do
  grep -q ready "$work/idle1.txt" 2>/dev/null && grep -q ready "$work/idle2.txt" 2>/dev/null && break
  sleep 0.1
done
sleep 1
held=$(servers_rss)
echo "3001: $(cat "$work/idle1.txt")"
echo "3002: $(cat "$work/idle2.txt")"
grep -q "failures 0" "$work/idle1.txt" && grep -q "failures 0" "$work/idle2.txt" ||
  fail "an idle connection did not get its reply"
echo "holding $((2 * IDLE)) connections: RSS ${held} KiB," \
  "$(((held - cold) * 1024 / (2 * IDLE))) B per connection"
exec 4>&- 5>&-
sleep 3
alive || fail "server died"
idle=$(servers_rss)
echo "after closing them: RSS ${idle} KiB (the idle level from here on)"

echo "== ${SOAK_SECONDS}s of wrk on both servers with hostile clients alongside"
wrk -t2 -c128 -d"${SOAK_SECONDS}s" -s "$work/check.lua" "http://127.0.0.1:3001/test1" \
  >"$work/wrk1.txt" &
wrk1=$!
wrk -t2 -c128 -d"${SOAK_SECONDS}s" -s "$work/check.lua" "http://127.0.0.1:3002/test2" \
  >"$work/wrk2.txt" &
wrk2=$!
"$LOAD" hostile 3001 "$SOAK_SECONDS" "$HOSTILE_THREADS" >"$work/hostile1.txt" &
hostile1=$!
"$LOAD" hostile 3002 "$SOAK_SECONDS" "$HOSTILE_THREADS" >"$work/hostile2.txt" &
hostile2=$!
peak=0
for _ in $(seq "$SOAK_SECONDS"); do
  sleep 1
  alive || fail "server died during the soak"
  now=$(servers_rss)
  [ "$now" -gt "$peak" ] && peak=$now
done
status=0
wait "$wrk1" || status=1
wait "$wrk2" || status=1
wait "$hostile1" || status=1
wait "$hostile2" || status=1
for port in 1 2; do
  echo "wrk 300$port: $(awk '/requests in/ {print $1, "requests"} /Requests\/sec/ {print $2, "req/s"}
    /Non-2xx|Socket errors|wrong bodies/ {print}' "$work/wrk$port.txt" | paste -sd ' ')"
  echo "hostile 300$port: $(cat "$work/hostile$port.txt")"
done
grep -q "wrong bodies: 0" "$work/wrk1.txt" && grep -q "wrong bodies: 0" "$work/wrk2.txt" ||
  fail "wrk saw a wrong reply"
! grep -qE "Non-2xx|Socket errors" "$work/wrk1.txt" "$work/wrk2.txt" || fail "wrk saw errors"
[ "$status" = 0 ] || fail "a client saw a wrong reply"

sleep 3
alive || fail "server died"
after=$(servers_rss)
echo "RSS: idle ${idle} KiB, peak ${peak} KiB, after ${after} KiB"
[ $((after * 100)) -le $((idle * 110)) ] || fail "memory did not come back to within 10% of idle"
unexpected=$(grep -v "Test server is running at" "$work/serve.log" || true)
[ -z "$unexpected" ] || fail "server logged: $unexpected"
echo "PASS"
