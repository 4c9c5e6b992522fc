#!/usr/bin/env bash
# Remote mode across a small internet (lib.sh's net_internet, both NATs symmetric): the relay
# program on the public network, handing out TURN credentials it mints for coturn (UDP and TCP
# 3478), the host at home under Xvfb, and the viewer page as
# the relay serves it in headless Chromium at the office. remote.test.mjs drives the rows; it
# asks this script, through a FIFO, to restart the relay, to give the home router another
# public address, or to block UDP at the office and then at home.
#
#   remote.sh <tessaran-host binary> <tessaran-relay binary> <linkemu binary>
#
# Exit status 77: the test cannot run here (not root, no TUN device, no browser, ...).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
host_bin=$1
relay_bin=$2
linkemu=$3
. "$here/lib.sh"
net_need_browser "$host_bin" "$relay_bin"
command -v turnserver >/dev/null || net_skip "coturn missing (scripts/setup)"
net_need_lab

net_lab_init "$linkemu"
work=$NET_WORK
net_internet symmetric symmetric
pub=$NET_PUBLIC_ADDR
secret="lab-secret-$RANDOM$RANDOM"

# coturn on the servers' address, UDP and TCP 3478. (Chromium does not speak plain TURN over TCP
# to port 443, which it takes for TLS; browsers behind a firewall that lets only 443 out need a
# turns: server there.)
net_coturn pub "$pub" "$secret"
net_wait_tcp pub "$pub" 3478 20 || net_fail "coturn did not listen on 3478"

# The relay, with no DISPLAY: the viewer's web server and signalling, minting TURN credentials.
mkdir -p "$work/relay-state" "$work/home-host"
relay_pid=
start_relay() {
  net_spawn pub "$work/relay.log" env -u DISPLAY "$relay_bin" -listen "$pub:8787" \
    -turn-url "turn:$pub:3478?transport=udp,turn:$pub:3478?transport=tcp" \
    -turn-secret "$secret" -web-dir "$root/apps/web-viewer" -state-dir "$work/relay-state"
  relay_pid=$NET_PID
  net_wait_tcp pub "$pub" 8787 30 || net_fail "the relay did not listen"
}
start_relay

# The host at home: remote mode to the relay, no ICE server of its own (the relay's only).
net_xvfb home 1280x720
net_spawn home "$work/host.log" env DISPLAY="$NET_DISPLAY" TESSARAN_ICE_SERVERS= \
  LOCALAPPDATA="$work/home-host" HOME="$work/home-host" \
  "$host_bin" -local=false -signaling "ws://$pub:8787/ws" -code 123456789 \
  -encoder x264 -fps 30 -bitrate 2M -config "$work/none.json"
net_wait_text "$work/host.log" "Registrato su signaling" 30 || net_fail "the host did not register with the relay"

# What the browser test asks for, one line at a time; "ok" or an error goes back.
mkfifo "$work/ask" "$work/told"
exec {ask}<>"$work/ask"
serve() {
  case $1 in
    restart-relay)
      net_stop "$relay_pid"
      start_relay
      ;;
    new-home-address)
      # The provider gives the home router another public address: every mapping is gone.
      local rt
      rt=$(net_name home-rt)
      ip -n "$rt" addr del 198.51.100.2/24 dev "$NET_HOME_WAN"
      ip -n "$rt" addr add 198.51.100.3/24 dev "$NET_HOME_WAN"
      ip -n "$rt" route replace default via 198.51.100.1
      net_exec home-rt conntrack -F 2>/dev/null || true
      ;;
    block-udp)
      net_block_udp office-rt "$NET_OFFICE_WAN"
      ;;
    block-udp-home)
      net_block_udp home-rt "$NET_HOME_WAN"
      ;;
    *) return 1 ;;
  esac
}

net_spawn office "$work/browser.log" env NET_ORIGIN="http://$pub:8787" NET_CODE=123456789 \
  NET_ASK="$work/ask" NET_TOLD="$work/told" \
  node --test --test-concurrency=1 --test-reporter=spec \
  ${NET_ROWS:+--test-name-pattern="$NET_ROWS"} "$here/remote.test.mjs"
node_pid=$NET_PID
# Requests are read whole (a read that times out may lose part of a line); "quit" comes when the
# browser test has ended.
(
  while kill -0 "$node_pid" 2>/dev/null; do sleep 0.5; done
  echo quit >"$work/ask"
) &
NET_PIDS+=("$!")
while read -r -u "$ask" req && [ "$req" != quit ]; do
  echo "lab: $req" >>"$work/lab.log"
  if serve "$req" >>"$work/lab.log" 2>&1; then echo ok >"$work/told"; else echo "failed: $req" >"$work/told"; fi
done
status=0
wait "$node_pid" || status=$?
cat "$work/browser.log"
[ "$status" -eq 0 ] || net_fail "the browser test failed"
grep -E "candidat|coppia|pair" "$work/host.log" | tail -n 5 || true
