#!/usr/bin/env bash
# CPU at a real feed's pace: the simulator sends RATE messages a second, each on its own, to a
# viewer drawing the default screen (depth 15) in a real terminal (tmux, 200x60), and on a
# connection of its own to the Node.js consumer of bench/peer (ws + msgpackr, decoding every
# message and applying every depth row, drawing nothing). After a warm-up both processes' CPU
# time is taken over SECONDS (the sum of their threads' run time from /proc, in nanoseconds, so
# a share of 1 % is not lost in clock ticks), and each rate prints both shares of one core and
# their ratio. The viewer takes its feed over WebSocket (ws), QUIC (quic, every message a
# datagram) or the broker's socket from the simulator's gateway (direct); the peer always reads
# the WebSocket.
#
#   bench/idle_cpu.sh [ws | quic | direct] [SECONDS] [RATE ...]     (default: ws 30 200 2000)
#
# IDLE_CPU_ARGS adds options to the viewer's command line (for example "--health --heatmap").
# QUILLMERE_BENCH_BUILD names an already configured build directory to use, as for the other
# scripts. The peer's packages (pinned in bench/peer/package-lock.json) are installed with npm
# into build/bench-peer on first use.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/test_certs.sh
source bench/test_certs.sh
mode=ws
if [[ ${1:-} =~ ^(ws|quic|direct)$ ]]; then
  mode=$1
  shift
fi
seconds=${1:-30}
shift || true
rates=("$@")
[[ ${#rates[@]} -eq 0 ]] && rates=(200 2000)
warmup=5

# shellcheck source=bench/viewer_build.sh
source bench/viewer_build.sh
viewer_build

peer_install

sim=$build/tools/quillmere-sim/quillmere-sim
viewer=$build/src/quillmere-tui
sock=quillmere-idle-$$
out=$(mktemp -d)
sim_pid=
peer_pid=
stop_all() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  for p in $peer_pid $sim_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  peer_pid=
  sim_pid=
}
cleanup() {
  stop_all
  rm -rf "$out"
}
trap cleanup EXIT

# A process's CPU time so far in nanoseconds: the run time of its threads alive now (the
# threads of both processes live as long as the measurement).
cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'
}
port_of() { grep -o "listening on $1://127\.0\.0\.1:[0-9]*" "$out/sim.out" | head -1 | sed 's/.*://'; }
rows() { tail -n 1 "$out/peer.out" | awk '{print $2}'; }

printf '%-7s %6s %14s %12s %14s %9s\n' mode rate "viewer CPU %" "peer CPU %" "viewer/peer" "peer msg/s"
for rate in "${rates[@]}"; do
  : >"$out/sim.out"
  case $mode in
    ws)
      "$sim" --port 0 --no-tws --rate "$rate" --seed 1 >"$out/sim.out" 2>"$out/sim.err" &
      ;;
    quic)
      test_certs "$out"
      "$sim" --port 0 --no-tws --quic-port 0 --quic-cert "$out/leaf.pem" --quic-key "$out/leaf.key" \
        --quic-datagrams 1 --rate "$rate" --seed 1 >"$out/sim.out" 2>"$out/sim.err" &
      ;;
    direct)
      "$sim" --port 0 --tws-port 0 --tws-rate "$rate" --rate "$rate" --seed 1 \
        >"$out/sim.out" 2>"$out/sim.err" &
      ;;
  esac
  sim_pid=$!
  for _ in $(seq 300); do
    [[ -n $(port_of ws) ]] && { [[ $mode != quic ]] || [[ -n $(port_of quic) ]]; } &&
      { [[ $mode != direct ]] || [[ -n $(port_of tws) ]]; } && break
    sleep 0.1
  done
  ws_port=$(port_of ws)
  case $mode in
    ws) feed_args="--remote ws://127.0.0.1:$ws_port/api/ws/l2" ;;
    quic) feed_args="--protocol quic --quic-url quic://127.0.0.1:$(port_of quic)" ;;
    direct) feed_args="--direct --host 127.0.0.1 --port $(port_of tws)" ;;
  esac
  # shellcheck disable=SC2086
  tmux -L "$sock" new-session -d -x 200 -y 60 -e "SSL_CERT_FILE=$out/ca.pem" \
    "$viewer IDLE $feed_args ${IDLE_CPU_ARGS:-} --log-file $out/viewer.log"
  pid=$(tmux -L "$sock" display -p '#{pane_pid}')
  node "$peer_dir/consumer.js" "ws://127.0.0.1:$ws_port/api/ws/l2" IDLE >"$out/peer.out" 2>"$out/peer.err" &
  peer_pid=$!

  sleep "$warmup"
  v0=$(cpu_ns "$pid"); p0=$(cpu_ns "$peer_pid"); r0=$(rows); t0=$(date +%s.%N)
  sleep "$seconds"
  v1=$(cpu_ns "$pid"); p1=$(cpu_ns "$peer_pid"); r1=$(rows); t1=$(date +%s.%N)
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "idle_cpu: the viewer ended early; its log:" >&2
    tail -n 5 "$out/viewer.log" >&2
    exit 1
  fi
  awk -v m="$mode" -v r="$rate" -v dv=$((v1 - v0)) -v dp=$((p1 - p0)) -v dr=$((r1 - r0)) \
    -v t0="$t0" -v t1="$t1" 'BEGIN {
      dt = t1 - t0; v = 100 * dv / 1e9 / dt; p = 100 * dp / 1e9 / dt
      printf "%-7s %6s %14.2f %12.2f %14.2f %9.0f\n", m, r, v, p, (p > 0 ? v / p : 0), dr / dt }'
  stop_all
done
