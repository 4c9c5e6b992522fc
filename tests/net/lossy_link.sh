#!/usr/bin/env bash
# The host behind a lossy link, with headless Chromium as the viewer on the other side: two
# namespaces, "h" (the host, 10.77.0.1, under Xvfb) and "v" (the browser, 10.77.0.2), joined by
# linkemu (loss, delay and jitter both ways). lossy_link.test.mjs drives the browser.
#
#   lossy_link.sh <tessaran-host binary> <linkemu binary> <frame_code binary>
#
# Exit status 77: the test cannot run here (not root, no TUN device, no browser, ...).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
host_bin=$1
linkemu=$2
frame_code=$3
. "$here/lib.sh"
net_need_browser "$host_bin" "$frame_code"
net_need_lab

net_lab_init "$linkemu"
work=$NET_WORK
# 2 % loss each way: the browser asks for retransmissions every second or so; a 2-s outage on
# demand (SIGUSR1 from the test).
profile=${NET_LOSSY_PROFILE:-rate=20M,delay=20,jitter=5,loss=2,queue=500}
net_two_sides --both "$profile" --outage 2000
link_pid=$NET_LINK_PID
link_log=$NET_LINK_LOG

net_xvfb h 1280x720

mkdir -p "$work/appdata" "$work/home"
port=8787
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
net_spawn h "$work/host.log" env DISPLAY="$NET_DISPLAY" TESSARAN_ICE_SERVERS= \
  TESSARAN_ICE_LOCAL_ADDRESSES=10.77.0.1 LOCALAPPDATA="$work/appdata" HOME="$work/home" \
  "$host_bin" -local -port "$port" -code 123456789 -encoder x264 -fps 30 -bitrate 3M \
  -web-dir "$root/apps/web-viewer" -config "$work/none.json"
net_wait_tcp h 10.77.0.1 "$port" 30 || { tail -n 40 "$work/host.log"; echo "host did not listen"; exit 1; }

# The picture: frame codes, a new one every 100 ms, from when the test writes "go".
mkfifo "$work/fc.in"
net_spawn h "$work/paints.log" env DISPLAY="$NET_DISPLAY" bash -c 'exec "$0" 2047 100 <"$1"' "$frame_code" "$work/fc.in"
exec {fc}>"$work/fc.in"
echo go >&$fc

status=0
net_exec v env NET_ORIGIN="http://10.77.0.1:$port" \
  NET_CODE=123456789 NET_LINK_PID="$link_pid" NET_LINK_LOG="$link_log" \
  NET_PAINTS="$work/paints.log" node --test --test-concurrency=1 "$here/lossy_link.test.mjs" ||
  status=$?
exec {fc}>&-
if [ "$status" -ne 0 ]; then
  echo "---- host log (last 60 lines)"
  tail -n 60 "$work/host.log"
  echo "---- link (last 6 lines)"
  tail -n 6 "$link_log"
  exit 1
fi
