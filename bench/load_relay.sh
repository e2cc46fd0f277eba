#!/usr/bin/env bash
# End-to-end load over the relay: the simulator pushes as fast as it can to a viewer drawing
# into a real terminal (tmux, 200x60, depth 50), for DURATION seconds (default 60), over
# WebSocket (ws), or over QUIC with every message as a datagram (quic-datagrams) or on its own
# stream (quic-streams). Every 5 s it samples the viewer's book update counter (from the
# screen), its CPU time and its resident memory; then it freezes the terminal for 10 s (the
# tmux server stopped, so the viewer's writes block) and checks that memory stays bounded.
#
# Over WebSocket a Node.js consumer (bench/peer: ws + msgpackr, decoding every message and
# applying every depth row to a Map, drawing nothing) takes its own connection to the same
# simulator in the same run; its depth rows per second are sampled alongside, and the summary
# gives the viewer's rate over the peer's. The peer's packages (pinned in
# bench/peer/package-lock.json) are installed with npm into build/bench-peer on first use.
#
#   bench/load_relay.sh [ws | quic-datagrams | quic-streams] [DURATION]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/test_certs.sh
source bench/test_certs.sh
mode=ws
if [[ ${1:-} == ws || ${1:-} == quic-* ]]; then
  mode=$1
  shift
fi
duration=${1:-60}

# QUILLMERE_BENCH_BUILD names an already configured build directory to use instead (absolute,
# or relative to the repository).
# shellcheck source=bench/viewer_build.sh
source bench/viewer_build.sh
viewer_build

if [[ $mode == ws ]]; then peer_install; fi

sim=$build/tools/quillmere-sim/quillmere-sim
viewer=$build/src/quillmere-tui
sock=quillmere-load-$$
out=$(mktemp -d)
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  if [[ -n ${peer_pid:-} ]]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  if [[ -n ${sim_pid:-} ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  [[ -n ${tmux_pid:-} ]] && kill -CONT "$tmux_pid" 2>/dev/null || true
  if [[ -s $out/sim.err ]]; then tail -n 3 "$out/sim.err"; fi
  rm -rf "$out"
}
trap cleanup EXIT

case $mode in
  ws)
    "$sim" --port 0 --no-tws --rate max --seed 1 >"$out/sim.out" 2>"$out/sim.err" &
    sim_pid=$!
    scheme=ws
    ;;
  quic-datagrams | quic-streams)
    test_certs "$out"
    share=1
    [[ $mode == quic-streams ]] && share=0
    "$sim" --no-ws --no-tws --quic-port 0 --quic-cert "$out/leaf.pem" --quic-key "$out/leaf.key" \
      --quic-datagrams "$share" --rate max --seed 1 >"$out/sim.out" 2>"$out/sim.err" &
    sim_pid=$!
    scheme=quic
    ;;
  *)
    echo "load_relay: unknown mode $mode" >&2
    exit 2
    ;;
esac
for _ in $(seq 100); do grep -q "listening on $scheme://" "$out/sim.out" 2>/dev/null && break; sleep 0.1; done
port=$(grep -o '127\.0\.0\.1:[0-9]*' "$out/sim.out" | head -1 | cut -d: -f2)

if [[ $scheme == ws ]]; then
  source_args="--remote ws://127.0.0.1:$port/api/ws/l2"
else
  source_args="--protocol quic --quic-url quic://127.0.0.1:$port"
fi
tmux -L "$sock" new-session -d -x 200 -y 60 -e "SSL_CERT_FILE=$out/ca.pem" \
  "$viewer LOAD --depth 50 --ibkr-rows 100 $source_args --log-file $out/viewer.log"
pid=$(tmux -L "$sock" display -p '#{pane_pid}')
tmux_pid=$(tmux -L "$sock" display -p '#{pid}')
hz=$(getconf CLK_TCK)

updates() { tmux -L "$sock" capture-pane -p | grep -o 'Updates: [0-9]*' | head -1 | cut -d' ' -f2; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
# The peer's depth rows so far (the last line it printed, at most a second old).
peer_rows() { tail -n 1 "$out/peer.out" | awk '{print $3}'; }
peer_time() { tail -n 1 "$out/peer.out" | awk '{print $1}'; }

if [[ $scheme == ws ]]; then
  node "$peer_dir/consumer.js" "ws://127.0.0.1:$port/api/ws/l2" LOAD >"$out/peer.out" 2>"$out/peer.err" &
  peer_pid=$!
fi

sleep 3
u0=$(updates); c0=$(cpu_ticks "$pid"); s0=$(cpu_ticks "$sim_pid"); t0=$(date +%s.%N)
if [[ -n ${peer_pid:-} ]]; then
  until [[ -s $out/peer.out ]]; do sleep 0.1; done
  p0=$(peer_rows); pt0=$(peer_time); pc0=$(cpu_ticks "$peer_pid")
  printf '%8s %14s %12s %10s %16s %12s\n' "t (s)" "updates/s" "CPU (%)" "RSS (MiB)" "peer rows/s" "peer CPU (%)"
else
  printf '%8s %14s %12s %10s\n' "t (s)" "updates/s" "CPU (%)" "RSS (MiB)"
fi
prev_u=$u0; prev_c=$c0; prev_t=$t0
prev_p=${p0:-0}; prev_pt=${pt0:-0}; prev_pc=${pc0:-0}
for ((i = 5; i <= duration; i += 5)); do
  sleep 5
  u=$(updates); c=$(cpu_ticks "$pid"); t=$(date +%s.%N)
  dt=$(awk -v a="$t" -v b="$prev_t" 'BEGIN { print a - b }')
  line=$(awk -v du=$((u - prev_u)) -v dc=$((c - prev_c)) -v dt="$dt" -v hz="$hz" -v rss="$(rss_kib)" \
    'BEGIN { printf "%14.0f %12.0f %10.1f", du / dt, 100 * dc / hz / dt, rss / 1024 }')
  if [[ -n ${peer_pid:-} ]]; then
    p=$(peer_rows); pt=$(peer_time); pc=$(cpu_ticks "$peer_pid")
    line+=$(awk -v dp=$((p - prev_p)) -v dpt="$(awk -v a="$pt" -v b="$prev_pt" 'BEGIN { print a - b }')" \
      -v dpc=$((pc - prev_pc)) -v dt="$dt" -v hz="$hz" \
      'BEGIN { printf " %16.0f %12.0f", (dpt > 0 ? dp / dpt : 0), 100 * dpc / hz / dt }')
    prev_p=$p; prev_pt=$pt; prev_pc=$pc
  fi
  printf '%8d %s\n' "$i" "$line"
  prev_u=$u; prev_c=$c; prev_t=$t
done
viewer_rate=$(awk -v du=$((prev_u - u0)) -v a="$prev_t" -v b="$t0" 'BEGIN { printf "%.0f", du / (a - b) }')
viewer_cpu=$(awk -v dc=$((prev_c - c0)) -v a="$prev_t" -v b="$t0" -v hz="$hz" 'BEGIN { printf "%.0f", 100 * dc / hz / (a - b) }')
# The simulator's share of a core over the same span: near 100 % it, not the viewer, sets the pace.
sim_cpu=$(awk -v dc=$(($(cpu_ticks "$sim_pid") - s0)) -v a="$(date +%s.%N)" -v b="$t0" -v hz="$hz" 'BEGIN { printf "%.0f", 100 * dc / hz / (a - b) }')
echo "sustained: $((prev_u - u0)) updates in $(awk -v a="$prev_t" -v b="$t0" 'BEGIN { printf "%.1f", a - b }')s = $viewer_rate updates/s at $viewer_cpu % CPU (simulator $sim_cpu % CPU)"
if [[ -n ${peer_pid:-} ]]; then
  peer_rate=$(awk -v dp=$((prev_p - p0)) -v a="$prev_pt" -v b="$pt0" 'BEGIN { printf "%.0f", dp / (a - b) }')
  peer_cpu=$(awk -v dc=$((prev_pc - pc0)) -v a="$prev_t" -v b="$t0" -v hz="$hz" 'BEGIN { printf "%.0f", 100 * dc / hz / (a - b) }')
  echo "peer (Node.js ws + msgpackr): $peer_rate depth rows/s at $peer_cpu % CPU"
  echo "ratio viewer / peer: $(awk -v v="$viewer_rate" -v p="$peer_rate" 'BEGIN { printf "%.2f", (p > 0 ? v / p : 0) }')"
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=
fi
echo "peak RSS: $(awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status")"
# Datagrams that never arrived show as sequence gaps in the viewer's log.
echo "sequence gaps so far: $(grep -c 'L2 seq gap' "$out/viewer.log" || true)"

echo "terminal frozen for 10 s..."
kill -STOP "$tmux_pid"
for _ in 1 2; do sleep 5; echo "  RSS $(awk '/VmRSS/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status")"; done
kill -CONT "$tmux_pid"
sleep 2
echo "after the freeze: peak RSS $(awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status"), sequence gaps $(grep -c 'L2 seq gap' "$out/viewer.log" || true)"
