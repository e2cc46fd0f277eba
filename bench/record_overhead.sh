#!/usr/bin/env bash
# What recording costs the viewer: two viewers on the same simulator stream (WebSocket, RATE
# messages per second per connection, default 200000), side by side in one run, one of them
# with --record. Both draw into a real terminal (tmux, 200x60, depth 50). Over DURATION seconds
# (default 30) it prints each viewer's updates per second and CPU, the recording viewer's extra
# CPU against the other, the file's size and its bytes per applied update, and both viewers'
# peak RSS.
#
#   bench/record_overhead.sh [DURATION] [RATE]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-30}
rate=${2:-200000}

# QUILLMERE_BENCH_BUILD names an already configured build directory to use instead (absolute,
# or relative to the repository).
# shellcheck source=bench/viewer_build.sh
source bench/viewer_build.sh
viewer_build

sim=$build/tools/quillmere-sim/quillmere-sim
viewer=$build/src/quillmere-tui
sock=quillmere-record-$$
out=$(mktemp -d)
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  if [[ -n ${sim_pid:-} ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [[ -s $out/sim.err ]]; then tail -n 3 "$out/sim.err"; fi
  rm -rf "$out"
}
trap cleanup EXIT

"$sim" --port 0 --no-tws --rate "$rate" --seed 1 >"$out/sim.out" 2>"$out/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q "listening on ws://" "$out/sim.out" 2>/dev/null && break; sleep 0.1; done
port=$(grep -o '127\.0\.0\.1:[0-9]*' "$out/sim.out" | head -1 | cut -d: -f2)
source_args="--remote ws://127.0.0.1:$port/api/ws/l2 --luld-ws-url ws://127.0.0.1:$port/api/ws/luld"

mkdir -p "$out/rec"
tmux -L "$sock" new-session -d -s plain -x 200 -y 60 \
  "$viewer PLAIN --depth 50 $source_args --log-file $out/plain.log"
tmux -L "$sock" new-session -d -s rec -x 200 -y 60 \
  "$viewer REC --depth 50 $source_args --log-file $out/rec.log --record $out/rec"
plain_pid=$(tmux -L "$sock" display -p -t plain '#{pane_pid}')
rec_pid=$(tmux -L "$sock" display -p -t rec '#{pane_pid}')
hz=$(getconf CLK_TCK)

updates() { tmux -L "$sock" capture-pane -p -t "$1" | grep -o 'Updates: [0-9]*' | head -1 | cut -d' ' -f2; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss() { awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }

sleep 3
pu0=$(updates plain); ru0=$(updates rec)
pc0=$(cpu_ticks "$plain_pid"); rc0=$(cpu_ticks "$rec_pid"); t0=$(date +%s.%N)
sleep "$duration"
pu=$(updates plain); ru=$(updates rec)
pc=$(cpu_ticks "$plain_pid"); rc=$(cpu_ticks "$rec_pid"); t=$(date +%s.%N)
file=$(find "$out/rec" -name '*.qmrec' | head -1)
size=$(stat -c %s "$file")

awk -v pu=$((pu - pu0)) -v ru=$((ru - ru0)) -v pc=$((pc - pc0)) -v rc=$((rc - rc0)) \
  -v dt="$(awk -v a="$t" -v b="$t0" 'BEGIN { print a - b }')" -v hz="$hz" -v size="$size" \
  -v total="$ru" -v rate="$rate" '
  BEGIN {
    printf "stream: %d messages/s per connection, WebSocket, %.1f s\n", rate, dt
    printf "%-22s %14s %10s\n", "viewer", "updates/s", "CPU (%)"
    printf "%-22s %14.0f %10.1f\n", "without --record", pu / dt, 100 * pc / hz / dt
    printf "%-22s %14.0f %10.1f\n", "with --record", ru / dt, 100 * rc / hz / dt
    printf "recording costs %.1f %% more CPU (%.1f points)\n", (pc > 0 ? 100 * (rc - pc) / pc : 0),
      100 * (rc - pc) / hz / dt
    printf "file: %d bytes so far for %d updates applied = %.1f bytes per update\n", size, total,
      (total > 0 ? size / total : 0)
  }'
echo "peak RSS: without $(peak_rss "$plain_pid"), with $(peak_rss "$rec_pid")"
