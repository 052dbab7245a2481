# shellcheck shell=bash
# Helpers shared by the bench scripts; source it, then call enter_netns "$0" "$@" first.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   enter_netns "$0" "$@"

# Runs the calling script again inside a private network namespace (unshare -n as root, a user
# namespace besides otherwise) with loopback up, so the fixed ports are free and no traffic
# leaves the machine. Returns at once when already inside one.
enter_netns() {
  if [ -z "${ROUTERLAB_BENCH_NETNS:-}" ]; then
    local flags=-n
    [ "$(id -u)" = 0 ] || flags=-rn
    exec unshare "$flags" env ROUTERLAB_BENCH_NETNS=1 bash "$@"
  fi
  ip link set lo up
}

# Raises the open-file limit for many connections at once.
raise_file_limit() {
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
}

# Waits up to 10 s until 127.0.0.1:PORT accepts a connection.
wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 never opened" >&2
  return 1
}

# Ends the processes given (children of this shell) and waits for them, whatever their status.
stop_pids() {
  local pid
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

# The PIDs given and their child processes (nginx serves from children of its master).
with_children() {
  local pid
  for pid in "$@"; do
    echo "$pid"
    ps -o pid= --ppid "$pid" || true
  done
}

# Sum of the resident memory, in KiB, of the processes given and their children.
rss_kib() {
  local total=0 pid kib
  for pid in $(with_children "$@"); do
    # A child may be gone by now, and one that is exiting has no VmRSS.
    kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# Waits up to 10 s until nothing listens on the TCP ports given.
wait_port_free() {
  local filter="" port
  for port in "$@"; do filter+="${filter:+ or }sport = :$port"; done
  for _ in $(seq 200); do
    [ -n "$(ss -Hltn "( $filter )")" ] || return 0
    sleep 0.05
  done
  echo "ports $* still taken" >&2
  return 1
}
