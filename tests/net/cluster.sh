#!/usr/bin/env bash
# Two relay nodes on a bus of three clustered NATS servers, behind HAProxy configured from
# deploy/haproxy-relay.cfg; the host in remote mode under Xvfb and headless Chromium as the
# viewer, both through the balancer. All on loopback inside a namespace of the test's own, on
# random ports. cluster.test.mjs drives the rows and asks this script, through a FIFO, to kill a
# node, to stop the bus and to start it again.
#
#   cluster.sh <tessaran-host binary> <tessaran-relay binary>
#
# Exit status 77: the test cannot run here (no namespace, browser, HAProxy or nats-server).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
host_bin=$1
relay_bin=$2
. "$here/lib.sh"
net_need_browser "$host_bin" "$relay_bin"
command -v haproxy >/dev/null || net_skip "haproxy missing (scripts/setup)"
command -v nats-server >/dev/null || net_skip "nats-server missing (scripts/setup)"
net_isolate TESSARAN_CLUSTER_IN_NETNS "$0" "$@" || net_skip "cannot create a network namespace"

net_work_init
work=$NET_WORK

# Distinct random ports (the namespace is ours, so none is taken).
ports=($(shuf -i 20000-60000 -n 10))
bus_port=("${ports[0]}" "${ports[1]}" "${ports[2]}")
route_port=("${ports[3]}" "${ports[4]}" "${ports[5]}")
node_port=("${ports[6]}" "${ports[7]}")
lb_port=${ports[8]}

# forget PID: a process that was stopped here, so that the cleanup does not signal its number.
forget() {
  local i
  for i in "${!NET_PIDS[@]}"; do [ "${NET_PIDS[i]}" != "$1" ] || unset 'NET_PIDS[i]'; done
  NET_PIDS=("${NET_PIDS[@]}")
}

bus_pid=()
start_bus() {
  local i j routes
  for i in 0 1 2; do
    routes=
    for j in 0 1 2; do
      [ "$j" = "$i" ] || routes+="${routes:+,}nats://127.0.0.1:${route_port[j]}"
    done
    : >"$work/nats$i.log"
    nats-server -a 127.0.0.1 -p "${bus_port[i]}" -js -sd "$work/js$i" --server_name "bus$i" \
      --cluster_name tessaran-test --cluster "nats://127.0.0.1:${route_port[i]}" \
      --routes "$routes" >>"$work/nats$i.log" 2>&1 &
    bus_pid[i]=$!
    NET_PIDS+=("$!")
  done
  for i in 0 1 2; do
    local deadline=$((SECONDS + $(net_scaled 30)))
    until [ "$(grep -c "Route connection created" "$work/nats$i.log")" -ge 2 ]; do
      [ "$SECONDS" -lt "$deadline" ] || return 1
      sleep 0.2
    done
  done
}
stop_bus() {
  local p
  for p in "${bus_pid[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${bus_pid[@]}"; do
    wait "$p" 2>/dev/null || true
    forget "$p"
  done
}

# healthz PORT: the node's /healthz status code (000 when it does not answer).
healthz() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$1/healthz" || true; }
wait_healthy() {
  local deadline=$((SECONDS + $(net_scaled 60)))
  until [ "$(healthz "$1")" = 200 ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

node_pid=()
start_bus || net_fail "the NATS servers did not form a cluster"
servers="nats://127.0.0.1:${bus_port[0]},nats://127.0.0.1:${bus_port[1]},nats://127.0.0.1:${bus_port[2]}"
for n in 0 1; do
  env -u DISPLAY "$relay_bin" -listen "127.0.0.1:${node_port[n]}" -trusted-proxy 127.0.0.1 \
    -public-name relay.example \
    -web-dir "$root/apps/web-viewer" -state-dir "$work/state$n" -nats "$servers" \
    -nats-replicas 3 >"$work/node$n.log" 2>&1 &
  node_pid[n]=$!
  NET_PIDS+=("$!")
done
for n in 0 1; do wait_healthy "${node_port[n]}" || net_fail "relay node $n is not healthy"; done

# The balancer as deployed, on our ports: the file's frontend and health checks, our servers,
# and a connection limit that fits the test's file descriptor limit.
sed -e "s/^\(\s*bind\) :80$/\1 127.0.0.1:$lb_port/" -e "s/^\(\s*maxconn\) [0-9]*$/\1 1000/" \
  -e "s/^\(\s*server node1\) [0-9.:]*/\1 127.0.0.1:${node_port[0]}/" \
  -e "s/^\(\s*server node2\) [0-9.:]*/\1 127.0.0.1:${node_port[1]}/" \
  "$root/deploy/haproxy-relay.cfg" >"$work/haproxy.cfg"
grep -q "127.0.0.1:$lb_port" "$work/haproxy.cfg" && grep -q "127.0.0.1:${node_port[1]} check" "$work/haproxy.cfg" ||
  net_fail "deploy/haproxy-relay.cfg no longer has the lines this test rewrites"
haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
NET_PIDS+=("$!")
deadline=$((SECONDS + $(net_scaled 30)))
until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$lb_port/healthz" || true)" = 200 ]; do
  [ "$SECONDS" -lt "$deadline" ] || net_fail "the balancer did not pass requests on"
  sleep 0.2
done

# The host in remote mode through the balancer, with a PIN; candidates on loopback only.
pin=4321
code=123456789
net_start_xvfb 1280x720 "$work/xvfb.log" || net_fail "no virtual screen"
mkdir -p "$work/host"
DISPLAY=$NET_DISPLAY TESSARAN_ICE_SERVERS= TESSARAN_ICE_LOCAL_ADDRESSES=127.0.0.1 \
  LOCALAPPDATA="$work/host" HOME="$work/host" \
  "$host_bin" -local=false -signaling "ws://127.0.0.1:$lb_port/ws" -code "$code" -pin "$pin" \
  -encoder x264 -fps 30 -bitrate 2M -config "$work/none.json" >"$work/host.log" 2>&1 &
NET_PIDS+=("$!")
net_wait_text "$work/host.log" "Registrato su signaling" 30 || net_fail "the host did not register"

# What the browser test asks for, one line at a time; "ok" or an error goes back.
serve() {
  case $1 in
    kill-node\ [01])
      local n=${1#kill-node }
      kill -KILL "${node_pid[n]}"
      wait "${node_pid[n]}" 2>/dev/null || true
      forget "${node_pid[n]}"
      ;;
    stop-bus) stop_bus ;;
    start-bus) start_bus ;;
    *) return 1 ;;
  esac
}
net_requests_open
E2E_ORIGIN="http://127.0.0.1:$lb_port" E2E_CODE=$code E2E_PIN=$pin \
  E2E_NODE_PORTS="${node_port[0]},${node_port[1]}" E2E_HOST_LOG="$work/host.log" \
  E2E_ASK="$work/ask" E2E_TOLD="$work/told" \
  node --test --test-concurrency=1 --test-reporter=spec \
  ${E2E_ONLY:+--test-name-pattern="$E2E_ONLY"} "$here/cluster.test.mjs" >"$work/browser.out" 2>&1 &
test_pid=$!
NET_PIDS+=("$test_pid")
net_requests_serve "$test_pid" "$work/browser.out"
