#!/usr/bin/env bash
# Glass-to-glass and click-to-photon latency of the host against a plain GStreamer sender, both
# seen by headless Chromium, at 1080p60 and 720p30, inside a network namespace with loopback
# only. Usage (from the repository, after building build/):
#
#   bash bench/latency/run.sh [build dir, default build]
#
# Environment: BENCH_CHANGES (frame codes per run, 250), BENCH_INTERVAL_MS (100), BENCH_MOVES
# (pointer moves per run, 40), BENCH_ROUNDS (3, the order of the senders swapped each round),
# BENCH_CONFIGS (default "1920x1080@60 1280x720@30"), BENCH_HOST_FIGURES=0 (skip the CPU and
# memory figures). The host runs with its latency trace on, and its last summaries (FFmpeg
# write -> host read -> first RTP packet) are printed.
# BENCH_MODE=long: one host session at 1080p60 for BENCH_MINUTES (5), glass-to-glass per
# minute; BENCH_MODE=sessions: BENCH_SESSIONS (10) short host sessions in a row at 1080p60,
# BENCH_CHANGES (100) codes each, the median of each and their spread. BENCH_LOGS=<dir> keeps
# the host's and the reference sender's logs there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
host_bin=$build/apps/tessaran-host/tessaran-host
frame_code=$build/bench/latency/frame_code
ref_sender=$build/bench/latency/ref_sender
. "$root/tests/net/lib.sh"
# A benchmark is asked for: what it lacks is an error, not a skip.
TESSARAN_E2E_REQUIRED=1 net_need_browser "$host_bin" "$frame_code" "$ref_sender"
[ -n "$(find /usr/lib -name libgstx264.so 2>/dev/null)" ] ||
  { echo "x264enc missing: bash scripts/setup (gstreamer1.0-plugins-ugly)"; exit 1; }

net_isolate BENCH_IN_NETNS "$0" "$@" || { echo "cannot create a network namespace"; exit 1; }
net_work_init
work=$NET_WORK

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
port=8787
first=${BENCH_HOST_FIGURES:-1}  # CPU and memory figures in the first configuration
mode=${BENCH_MODE:-compare}
case $mode in
  compare) configs=${BENCH_CONFIGS:-1920x1080@60 1280x720@30} ;;
  long) configs=${BENCH_CONFIGS:-1920x1080@60} ;;
  sessions) configs=${BENCH_CONFIGS:-1920x1080@60}; export BENCH_CHANGES=${BENCH_CHANGES:-100} ;;
  *) echo "BENCH_MODE must be compare, long or sessions"; exit 1 ;;
esac
export BENCH_MODE=$mode
for config in $configs; do
  size=${config%@*}
  fps=${config#*@}
  net_start_xvfb "$size" "$work/xvfb.log" || exit 1
  xvfb=$NET_XVFB_PID
  export DISPLAY=$NET_DISPLAY

  mkdir -p "$work/appdata" "$work/home"
  TESSARAN_LATENCY_TRACE=1 TESSARAN_ICE_SERVERS= TESSARAN_ICE_LOCAL_ADDRESSES=127.0.0.1 \
    LOCALAPPDATA="$work/appdata" \
    HOME="$work/home" "$host_bin" -local -port "$port" -code 111111111 -encoder x264 \
    -fps "$fps" -bitrate 10M -config "$work/none.json" >"$work/host.out" 2>"$work/host.log" &
  host=$!
  NET_PIDS+=("$host")
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
    sleep 0.1
  done
  "$ref_sender" "ws://127.0.0.1:$port/ws" 222222222 "$fps" 10000 \
    2>"$work/ref.log" &
  ref=$!
  NET_PIDS+=("$ref")

  status=0
  BENCH_PORT=$port BENCH_HOST_PID=$host BENCH_HOST_CODE=111111111 \
    BENCH_REF_CODE=222222222 BENCH_FRAME_CODE="$frame_code" BENCH_LABEL="${size}@${fps}" \
    BENCH_HOST_FIGURES=$first node "$here/bench.mjs" || status=$?
  for what in "scrittura di ffmpeg" "primo pacchetto RTP" "primo pacchetto alla rete"; do
    line=$(grep -h "\[latency\] .*$what" "$work/host.log" | tail -n 1 || true)
    [ -z "$line" ] || echo "[${size}@${fps}] host trace: ${line#*\[latency\] }"
  done
  kill -INT "$host" "$ref" 2>/dev/null || true
  wait "$host" "$ref" 2>/dev/null || true
  net_stop "$host"
  net_stop "$ref"
  if [ -n "${BENCH_LOGS:-}" ]; then
    mkdir -p "$BENCH_LOGS"
    cp "$work/host.log" "$BENCH_LOGS/host-${size}@${fps}.log"
    cp "$work/ref.log" "$BENCH_LOGS/ref-${size}@${fps}.log"
  fi
  net_stop "$xvfb"
  if [ "$status" -ne 0 ]; then
    echo "---- host log (last 40 lines)"; tail -n 40 "$work/host.log"
    echo "---- reference sender log"; tail -n 20 "$work/ref.log"
    exit 1
  fi
  first=0
done
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
