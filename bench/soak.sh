#!/usr/bin/env bash
# Hours of faults in minutes: the simulator with every fault on (connections dropped every
# DROP seconds, 1 % garbage frames, sequence skips, stalls; in direct mode the gateway closing
# the connection) feeds a viewer that draws in tmux (200x60) the whole time. Per mode it prints
# the updates applied, the reconnects and the spread of their delays, RSS and open files after
# the warm-up and at the end, ERROR lines other than the feed's own documented ones, the exit
# status after `q` and whether the terminal came back.
#
#   bench/soak.sh [ws | quic | direct | all] [MINUTES]      (default: all, 10 minutes each)
#
# SOAK_BUILD=asan runs the ASan+UBSan build (build/asan, as scripts/test builds it) instead of
# the release build (build/release, or the build directory QUILLMERE_BENCH_BUILD names, absolute
# or relative to the repository). Soaks of different modes may run at the same time. SOAK_DROP
# (seconds between drops, default 20) and SOAK_RATE (messages per second, default 2000) tune the
# feed. SOAK_ARGS adds options to the viewer's command line; a `RECDIR` in it stands for a
# folder of the soak's own (for example SOAK_ARGS="--health --heatmap --record RECDIR").
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/test_certs.sh
source bench/test_certs.sh
modes=all
if [[ ${1:-} =~ ^(ws|quic|direct|all)$ ]]; then
  modes=$1
  shift
fi
minutes=${1:-10}
[[ $modes == all ]] && modes="ws quic direct"
drop=${SOAK_DROP:-20}
rate=${SOAK_RATE:-2000}
warmup=20

# shellcheck source=bench/viewer_build.sh
source bench/viewer_build.sh
if [[ ${SOAK_BUILD:-release} == asan ]]; then
  build=$(bench_build_dir build/asan)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_SANITIZE=address >/dev/null
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  cmake --build "$build" --target quillmere-tui quillmere-sim >/dev/null
else
  viewer_build
fi
sim=$build/tools/quillmere-sim/quillmere-sim
viewer=$build/src/quillmere-tui

out=$(mktemp -d)
sock=quillmere-soak-$$
sim_pid=
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$out"
}
trap cleanup EXIT

port_of() { grep -o "listening on $1://127\.0\.0\.1:[0-9]*" "$out/sim.out" | head -1 | sed 's/.*://'; }
screen() { tmux -L "$sock" capture-pane -p -J; }
updates() { screen | grep -o 'Updates: [0-9]*' | head -1 | cut -d' ' -f2; }
# The header shows the counter only while connected: a sample that falls in a reconnect pause
# waits for the next connection (at most 7 s).
updates_soon() {
  local u
  for _ in $(seq 70); do
    u=$(updates || true)
    if [[ -n $u ]]; then
      echo "$u"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# Descriptors other than sockets: the feeds' sockets come and go with every drop.
open_files() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 ! -lname 'socket:*' | wc -l; }
sockets() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' | wc -l; }
# Seconds since midnight of a log line's timestamp.
log_seconds='function secs(ts, hms) { split(substr(ts, 12, 15), hms, ":"); return hms[1] * 3600 + hms[2] * 60 + hms[3] }'

# Delays from each loss to the next connection, as "count min max mean" (seconds).
reconnect_delays() {
  local lost=$1 back=$2
  awk -v lost="$lost" -v back="$back" "$log_seconds"'
    $0 ~ lost { t = secs($1); pending = 1; next }
    pending && $0 ~ back { d = secs($1) - t; pending = 0; n++; s += d
      if (n == 1 || d < lo) lo = d; if (n == 1 || d > hi) hi = d }
    END { if (n) printf "%d %.2f %.2f %.2f\n", n, lo, hi, s / n; else print "0 - - -" }' \
    "$out/viewer.log"
}

soak() {
  local mode=$1 seconds=$((minutes * 60))
  : >"$out/sim.out"
  local faults=(--drop-every "$drop" --seed "$RANDOM")
  local feed_args lost back expected
  case $mode in
    ws)
      "$sim" --port 0 --no-tws --rate "$rate" "${faults[@]}" --corrupt 0.01 --skip-seq 0.001 \
        --stall 47:4 >"$out/sim.out" 2>"$out/sim.err" &
      ;;
    quic)
      test_certs "$out"
      "$sim" --port 0 --no-tws --quic-port 0 --quic-cert "$out/leaf.pem" --quic-key "$out/leaf.key" \
        --rate "$rate" "${faults[@]}" --corrupt 0.01 --skip-seq 0.001 --stall 47:4 \
        >"$out/sim.out" 2>"$out/sim.err" &
      ;;
    direct)
      "$sim" --port 0 --tws-port 0 --tws-rate "$rate" --rate 50 "${faults[@]}" \
        >"$out/sim.out" 2>"$out/sim.err" &
      ;;
  esac
  sim_pid=$!
  for _ in $(seq 300); do grep -q "listening on" "$out/sim.out" 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
  local ws_port
  ws_port=$(port_of ws)
  case $mode in
    ws)
      feed_args="--remote ws://127.0.0.1:$ws_port/api/ws/l2"
      lost='L2 WS disconnected for'; back='L2 WS connected, subscribed'; expected=5
      ;;
    quic)
      feed_args="--protocol quic --quic-url quic://127.0.0.1:$(port_of quic)"
      lost='L2 QUIC disconnected for'; back='L2 QUIC: authenticated and subscribed'; expected=3
      ;;
    direct)
      feed_args="--direct --host 127.0.0.1 --port $(port_of tws)"
      lost='Market depth stream ended'; back='Connected to IBKR at|Connected with alternate'
      expected=5
      ;;
  esac
  # The viewer runs under a shell that reports its status and the terminal modes when it ends.
  tmux -L "$sock" kill-server 2>/dev/null || true
  tmux -L "$sock" new-session -d -x 200 -y 60 -e "SSL_CERT_FILE=$out/ca.pem" \
    "$viewer SOAK --depth 20 --ibkr-rows 20 --chart --luld-enabled $feed_args ${SOAK_ARGS//RECDIR/$out/rec-$mode} \
       --luld-ws-url ws://127.0.0.1:$ws_port/api/ws/luld --log-file $out/viewer.log; \
     echo \"exit=\$?\"; stty -a | tr '\n' ' '; echo; sleep 600"
  local pid=
  for _ in $(seq 100); do
    # The pane's shell's own child: soaks of other modes may run at the same time.
    pid=$(pgrep -P "$(tmux -L "$sock" display -p '#{pane_pid}')" -f "^$viewer SOAK" | head -1 || true)
    [[ -n $pid ]] && break
    sleep 0.1
  done
  if [[ -z $pid ]]; then
    echo "$mode: the viewer did not start"; screen; return 1
  fi
  sleep "$warmup"
  local rss0 fd0 u0
  rss0=$(rss_kib "$pid"); fd0=$(open_files "$pid"); u0=$(updates_soon || true)
  # The heatmap keeps the last ten minutes whether shown or not, so memory grows (by a few MiB)
  # until then; in a soak long enough, drift is measured from its eleventh minute on.
  local rss_base=$rss0 base_at=$warmup
  local rss_max=$rss0 left=$((seconds - warmup)) step elapsed=$warmup sockets_max=0
  while ((left > 0)); do
    step=$((left < 30 ? left : 30))
    sleep "$step"
    left=$((left - step))
    elapsed=$((elapsed + step))
    if [[ ! -d /proc/$pid ]]; then
      echo "$mode: the viewer ended during the soak"; screen | tail -5; break
    fi
    local r k
    r=$(rss_kib "$pid")
    ((r > rss_max)) && rss_max=$r
    k=$(sockets "$pid")
    ((k > sockets_max)) && sockets_max=$k
    if ((base_at < 660 && elapsed >= 660 && seconds - elapsed >= 300)); then
      rss_base=$r
      base_at=$elapsed
    fi
  done
  local rss1=0 fd1=0 u1=
  if [[ -d /proc/$pid ]]; then
    rss1=$(rss_kib "$pid"); fd1=$(open_files "$pid"); u1=$(updates_soon || true)
  fi
  tmux -L "$sock" send-keys q
  local status= modes_text=
  for _ in $(seq 50); do
    status=$(screen | grep -o 'exit=[0-9]*' | head -1 | cut -d= -f2 || true)
    [[ -n $status ]] && break
    sleep 0.1
  done
  modes_text=$(screen | grep -o 'speed .*' | head -1 || true)
  local restored=no
  if [[ $(tmux -L "$sock" display -p '#{alternate_on}') == 0 && $modes_text == *' icanon '* &&
    $modes_text == *' echo '* ]]; then
    restored=yes
  fi
  read -r n lo hi mean < <(reconnect_delays "$lost" "$back")
  local late
  late=$(awk -v lo="$lo" -v hi="$hi" -v e="$expected" \
    'BEGIN { print (lo == "-" || (lo >= e - 0.1 && hi <= e + 2)) ? "on time" : "LATE" }')
  local errors
  errors=$(grep ' ERROR ' "$out/viewer.log" |
    grep -Ev 'L2 WS error: |QUIC datagram read error: |QUIC uni stream accept error: |LULD WS error: |Failed to subscribe to |TWS connection lost: ' |
    sort | uniq -c | head -5 || true)
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=

  printf '%-7s %s min, drops every %ss, %s msg/s\n' "$mode" "$minutes" "$drop" "$rate"
  printf '  updates applied   %s (after warm-up: %s)\n' "${u1:-?}" \
    "$(( ${u1:-0} - ${u0:-0} ))"
  printf '  reconnects        %s, delay min %s s, max %s s, mean %s s (expected %s s): %s\n' \
    "$n" "$lo" "$hi" "$mean" "$expected" "$late"
  awk -v a="$rss0" -v c="$rss_base" -v t="$base_at" -v b="$rss1" -v p="$rss_max" 'BEGIN {
    printf "  RSS               %.1f MiB after warm-up, %.1f MiB at %d s, %.1f MiB at the end, peak %.1f MiB, drift since %d s %+.2f MiB\n",
      a / 1024, c / 1024, t, b / 1024, p / 1024, t, (b - c) / 1024 }'
  printf '  open files        %s after warm-up, %s at the end, besides the sockets (at most %s)\n' \
    "$fd0" "$fd1" "$sockets_max"
  printf '  other ERROR lines %s\n' "${errors:-none}"
  printf '  exit status       %s, terminal restored: %s\n' "${status:-?}" "$restored"
  local pass=PASS
  [[ $status == 0 && $restored == yes && $late == "on time" && $fd0 == "$fd1" && -z $errors ]] ||
    pass=FAIL
  # ASan holds freed memory in its quarantine (256 MiB by default): its RSS says nothing of leaks,
  # which LeakSanitizer reports at exit instead.
  [[ ${SOAK_BUILD:-release} != asan ]] && (((rss1 - rss_base) >= 1024)) && pass=FAIL
  echo "  => $pass"
  [[ $pass == PASS ]]
}

failed=0
for mode in $modes; do
  soak "$mode" || failed=1
done
exit $failed
