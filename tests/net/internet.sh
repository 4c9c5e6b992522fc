#!/usr/bin/env bash
# A small internet in namespaces (lib.sh's net_internet): the public network with a signalling
# relay and coturn (STUN), the host at home behind one NAT, headless Chromium at the office
# behind another. It checks first that the routers behave as the NAT kinds they stand for, then
# that a viewer reaches the host through both endpoint-independent NATs on a direct pair
# (internet.test.mjs). The relay here is the host's own local server, run on the public network.
#
#   internet.sh <tessaran-host binary> <linkemu binary>
#
# Exit status 77: the test cannot run here (not root, no TUN device, no browser, ...).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
host_bin=$1
linkemu=$2
. "$here/lib.sh"
net_need_browser "$host_bin"
command -v turnserver >/dev/null || net_skip "coturn missing (scripts/setup)"
net_need_lab

net_lab_init "$linkemu"
work=$NET_WORK
net_internet eim eim
pub=$NET_PUBLIC_ADDR
# A second public address for coturn: one server seen at two addresses tells the NAT kinds apart.
ip -n "$(net_name pub)" addr add 203.0.113.11/24 dev srv0
net_coturn pub "$pub" "lab-secret" --listening-ip=203.0.113.11
coturn_pid=$NET_PID

# The mapped ports a router gives one inside port towards the two server addresses.
probe() {
  local port=$((40000 + RANDOM % 10000))
  net_exec "$1" node "$here/stun_probe.mjs" "$port" "$pub:3478" 203.0.113.11:3478 |
    node -e 'const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
      if (r.some((x) => !x.mapped)) { console.log("none"); process.exit(0); }
      console.log(new Set(r.map((x) => x.mapped)).size === 1 ? "one" : "many")'
}
deadline=$((SECONDS + $(net_scaled 20)))
until [ "$(probe home)" != none ]; do
  [ "$SECONDS" -lt "$deadline" ] && kill -0 "$coturn_pid" 2>/dev/null || net_fail "coturn does not answer STUN"
  sleep 0.2
done
for kind in symmetric eim; do
  net_nat home-rt "$NET_HOME_WAN" "$kind"
  net_nat office-rt "$NET_OFFICE_WAN" "$kind"
  want=one
  [ "$kind" = symmetric ] && want=many
  for side in home office; do
    got=$(probe "$side")
    [ "$got" = "$want" ] || net_fail "$kind NAT in front of $side: $got mapping(s) for two servers"
  done
  echo "$kind NATs: $want mapping(s) for two servers, as expected"
done

# The relay: the host's local server on the public network (with a screen of its own, which
# no one watches).
net_xvfb pub 640x480
mkdir -p "$work/relay" "$work/home-host"
net_spawn pub "$work/relay.log" env DISPLAY="$NET_DISPLAY" TESSARAN_ICE_SERVERS= \
  TESSARAN_ICE_LOCAL_ADDRESSES="$pub" LOCALAPPDATA="$work/relay" HOME="$work/relay" \
  "$host_bin" -local -port 8787 -code 999999999 -encoder x264 -fps 5 \
  -web-dir "$root/apps/web-viewer" -config "$work/none.json"
net_wait_tcp pub "$pub" 8787 30 || net_fail "the relay did not listen"

# The host at home: remote mode to the relay, STUN from coturn.
net_xvfb home 1280x720
net_spawn home "$work/host.log" env DISPLAY="$NET_DISPLAY" TESSARAN_ICE_SERVERS="stun:$pub:3478" \
  LOCALAPPDATA="$work/home-host" HOME="$work/home-host" \
  "$host_bin" -local=false -signaling "ws://$pub:8787/ws" -code 123456789 -encoder x264 -fps 30 \
  -bitrate 2M -config "$work/none.json"
net_wait_text "$work/host.log" "Registrato su signaling" 30 || net_fail "the host did not register with the relay"

status=0
net_exec office env NET_ORIGIN="http://$pub:8787" \
  NET_CODE=123456789 NET_STUN="stun:$pub:3478" \
  node --test --test-concurrency=1 "$here/internet.test.mjs" || status=$?
[ "$status" -eq 0 ] || net_fail "the browser test failed"
