#!/usr/bin/env bash
# End-to-end load over the relay: the simulator pushes as fast as it can to a viewer drawing
# into a real terminal (tmux, 200x60, depth 50), for DURATION seconds (default 60), over
# WebSocket (ws), or over QUIC with every message as a datagram (quic-datagrams) or on its own
# stream (quic-streams). Every 5 s it samples the viewer's book update counter (from the
# screen), its CPU time and its resident memory; then it freezes the terminal for 10 s (the
# tmux server stopped, so the viewer's writes block) and checks that memory stays bounded.
#
#   bench/load_relay.sh [ws | quic-datagrams | quic-streams] [DURATION]
set -euo pipefail
cd "$(dirname "$0")/.."
mode=ws
if [[ ${1:-} == ws || ${1:-} == quic-* ]]; then
  mode=$1
  shift
fi
duration=${1:-60}

scripts/install-deps
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_SANITIZE= \
  -DQUILLMERE_TESTS=OFF -DQUILLMERE_BENCH=OFF >/dev/null
cmake --build build/release --target quillmere-tui quillmere-sim >/dev/null

sim=build/release/tools/quillmere-sim/quillmere-sim
viewer=$(pwd)/build/release/src/quillmere-tui
sock=quillmere-load-$$
out=$(mktemp -d)
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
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
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
      -subj "/CN=load CA" -keyout "$out/ca.key" -out "$out/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
      -keyout "$out/leaf.key" -out "$out/leaf.csr" 2>/dev/null
    echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$out/leaf.ext"
    openssl x509 -req -in "$out/leaf.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -set_serial 1 \
      -days 1 -extfile "$out/leaf.ext" -out "$out/leaf.pem" 2>/dev/null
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
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }

sleep 3
u0=$(updates); c0=$(cpu_ticks); t0=$(date +%s.%N)
printf '%8s %14s %12s %10s\n' "t (s)" "updates/s" "CPU (%)" "RSS (MiB)"
prev_u=$u0; prev_c=$c0; prev_t=$t0
for ((i = 5; i <= duration; i += 5)); do
  sleep 5
  u=$(updates); c=$(cpu_ticks); t=$(date +%s.%N)
  awk -v i="$i" -v du=$((u - prev_u)) -v dc=$((c - prev_c)) -v dt="$(awk -v a="$t" -v b="$prev_t" 'BEGIN { print a - b }')" \
    -v hz="$hz" -v rss="$(rss_kib)" \
    'BEGIN { printf "%8d %14.0f %12.0f %10.1f\n", i, du / dt, 100 * dc / hz / dt, rss / 1024 }'
  prev_u=$u; prev_c=$c; prev_t=$t
done
awk -v du=$((prev_u - u0)) -v a="$prev_t" -v b="$t0" \
  'BEGIN { printf "sustained: %d updates in %.1fs = %.0f updates/s\n", du, a - b, du / (a - b) }'
echo "peak RSS: $(awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status")"

echo "terminal frozen for 10 s..."
kill -STOP "$tmux_pid"
for _ in 1 2; do sleep 5; echo "  RSS $(awk '/VmRSS/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status")"; done
kill -CONT "$tmux_pid"
sleep 2
echo "after the freeze: peak RSS $(awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status")"
