#!/usr/bin/env bash
# The host and reference senders over impaired links: for each profile, two network namespaces
# joined by linkemu (tests/net), the senders under Xvfb on one side, headless Chromium on the
# other. Usage (from the repository, as root, after building build/ and bash scripts/test-deps):
#
#   bash bench/network/run.sh [build dir, default build]
#
# Environment: BENCH_PROFILES (default "clean wifi mobile poor outage"), BENCH_SECONDS (60 per
# sender and profile), BENCH_SENDERS (default "host ref-nack"; also "host-light" and "ref"),
# BENCH_CONFIG (1920x1080@60), BENCH_BITRATE (10M), BENCH_LOGS=<dir> keeps every log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
host_bin=$build/apps/tessaran-host/tessaran-host
linkemu=$build/tests/net/linkemu
frame_code=$build/bench/latency/frame_code
ref_sender=$build/bench/latency/ref_sender
node_modules=$root/tests/e2e/node_modules
for f in "$host_bin" "$linkemu" "$frame_code" "$ref_sender"; do
  [ -x "$f" ] || { echo "missing $f (build it first)"; exit 1; }
done
[ -d "$node_modules/playwright-core" ] || { echo "npm packages missing: bash scripts/test-deps"; exit 1; }
. "$root/tests/net/lib.sh"
net_lab_possible || { echo "needs root, /dev/net/tun, iproute2 and nftables"; exit 1; }

# The profiles: the link both ways (rate, one-way delay and jitter in ms, loss in %, a 500 ms
# drop-tail queue), and for "outage" three 2-s outages at a quarter, half and three quarters of
# each run.
link_of() {
  case $1 in
    clean) echo "queue=500" ;;
    wifi) echo "rate=30M,delay=5,jitter=3,loss=0.1,queue=500" ;;
    mobile) echo "rate=8M,delay=40,jitter=10,loss=1,queue=500" ;;
    poor) echo "rate=3M,delay=80,loss=3,queue=500" ;;
    outage) echo "queue=500" ;;
    *) echo "unknown profile $1" >&2; return 1 ;;
  esac
}
seconds=${BENCH_SECONDS:-60}
config=${BENCH_CONFIG:-1920x1080@60}
size=${config%@*}
fps=${config#*@}
bitrate=${BENCH_BITRATE:-10M}
kbit=$(awk -v b="$bitrate" 'BEGIN { n = b + 0; if (b ~ /[Mm]$/) n *= 1000; else if (b !~ /[kK]$/) n /= 1000; printf "%d", n }')
senders=
for s in ${BENCH_SENDERS:-host ref-nack}; do
  case $s in
    host) senders+=" host=111111111" ;;
    host-light) senders+=" host-light=111111111:light" ;;
    ref) senders+=" reference=222222222" ;;
    ref-nack) senders+=" reference-nack=333333333" ;;
    *) echo "unknown sender $s"; exit 1 ;;
  esac
done

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; ${size}@${fps}, host ${bitrate}, ${seconds} s per sender"
for profile in ${BENCH_PROFILES:-clean wifi mobile poor outage}; do
  spec=$(link_of "$profile")
  outages=
  if [ "$profile" = outage ]; then
    outages="$((seconds / 4)) $((seconds / 2)) $((3 * seconds / 4))"
  fi
  echo "[$profile] link: $spec${outages:+, 2-s outages at $outages s}"
  (
    net_lab_init "$linkemu"
    work=$NET_WORK
    net_two_sides --both "$spec" --outage 2000
    net_xvfb h "$size"
    mkdir -p "$work/appdata" "$work/home"
    net_spawn h "$work/host.log" env DISPLAY="$NET_DISPLAY" TESSARAN_ICE_SERVERS= \
      TESSARAN_ICE_LOCAL_ADDRESSES=10.77.0.1 LOCALAPPDATA="$work/appdata" HOME="$work/home" \
      "$host_bin" -local -port 8787 -code 111111111 -encoder x264 -fps "$fps" \
      -bitrate "$bitrate" -config "$work/none.json"
    net_wait_tcp h 10.77.0.1 8787 30 || { tail -n 20 "$work/host.log"; exit 1; }
    for mode in plain nack; do
      code=222222222
      [ "$mode" = nack ] && code=333333333
      net_spawn h "$work/ref-$mode.log" env DISPLAY="$NET_DISPLAY" \
        TESSARAN_ICE_LOCAL_ADDRESSES=10.77.0.1 "$ref_sender" "ws://10.77.0.1:8787/ws" "$code" \
        "$fps" "$kbit" "$mode"
    done
    status=0
    net_exec v env BENCH_ORIGIN=http://10.77.0.1:8787 \
      BENCH_PROFILE="$profile" BENCH_SECONDS="$seconds" BENCH_FRAME_CODE="$frame_code" \
      BENCH_LINK_PID="$NET_LINK_PID" BENCH_LINK_LOG="$NET_LINK_LOG" BENCH_DISPLAY="$NET_DISPLAY" BENCH_SCREEN_WIDTH="${size%x*}" \
      BENCH_SENDERS="$senders" BENCH_OUTAGES="$outages" BENCH_TRACE="${BENCH_TRACE:-}" \
      BENCH_SNAPSHOTS="${BENCH_SNAPSHOTS:-}" node "$here/bench.mjs" || status=$?
    if [ -n "${BENCH_LOGS:-}" ]; then
      mkdir -p "$BENCH_LOGS/$profile"
      cp "$work"/*.log "$BENCH_LOGS/$profile/"
    fi
    if [ "$status" -ne 0 ]; then
      echo "---- host log (last 30 lines)"; tail -n 30 "$work/host.log"
      exit 1
    fi
  )
done
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
