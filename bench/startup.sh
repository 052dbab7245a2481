#!/usr/bin/env bash
# Time from process start until both test servers accept connections, for a given configuration.
# Runs inside a private network namespace (ports 3001/3002 free, loopback only).
#
#   bench/startup.sh build/release/bin/routerlab assets/config/config.yaml [runs]
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
enter_netns "$0" "$@"

program=$(realpath "$1")
config=$(realpath "$2")
runs=${3:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/assets/config" "$work/bin"
cp "$config" "$work/assets/config/config.yaml"
printf '#!/bin/sh\n' > "$work/bin/clear" && chmod +x "$work/bin/clear"

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

total=0
for ((run = 1; run <= runs; run++)); do
  start=$(date +%s%N)
  (cd "$work" && PATH="$work/bin:/usr/bin:/bin" exec "$program" >/dev/null 2>&1) &
  pid=$!
  until accepts 3001 && accepts 3002; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "routerlab ended before serving" >&2; exit 1; fi
  done
  end=$(date +%s%N)
  kill -INT "$pid"
  wait "$pid" || true
  ms=$(( (end - start) / 1000 ))
  total=$((total + ms))
  printf 'run %d: %d.%03d ms\n' "$run" $((ms / 1000)) $((ms % 1000))
done
avg=$((total / runs))
printf 'mean over %d runs: %d.%03d ms (%s, %s bytes)\n' "$runs" $((avg / 1000)) $((avg % 1000)) \
  "$(basename "$config")" "$(stat -c %s "$config")"
