# Network namespaces for the tests and benchmarks: source this file from bash.
#
# Two ways to use it:
#
# - net_isolate VAR "$0" "$@": the script runs again inside a fresh network namespace that has
#   only loopback (unshare -n as root, a user namespace elsewhere); VAR=1 marks the second run.
#   Returns 1 when no namespace can be made. This is what the loopback-only browser tests and
#   bench/latency use, with net_work_init for their work folder and processes.
#
# - A lab of named namespaces (needs root and iproute2): net_lab_init, then net_ns, net_link,
#   net_nat, net_spawn, ... Everything the lab makes (namespaces, processes, the emulator) is
#   removed by net_lab_cleanup, which net_lab_init installs as the EXIT trap. The names carry a
#   random prefix, so that labs of tests running at the same time never meet.
#
# Addresses: documentation ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24) stand for the
# public internet and private ranges for LANs, only inside the lab's namespaces; nothing is routed
# out of them.

# Seconds in a limit of $1 seconds, multiplied by TESSARAN_TEST_TIME_SCALE (rounded up).
net_scaled() {
  awk -v s="${TESSARAN_TEST_TIME_SCALE:-1}" -v l="$1" \
    'BEGIN { if (s + 0 <= 0) s = 1; v = l * s; printf "%d", (v == int(v)) ? v : int(v) + 1 }'
}

# The browser tests' npm packages (scripts/test-deps puts them there).
NET_NODE_MODULES=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../e2e/node_modules

# net_skip TEXT: the test cannot run here: exit status 77 (ctest's "skipped"), or a failure where
# scripts/test installed everything the tests need (TESSARAN_E2E_REQUIRED).
net_skip() {
  if [ -n "${TESSARAN_E2E_REQUIRED:-}" ]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"
  exit 77
}

# net_need_browser PROGRAM...: skips the test unless the given programs are built and node,
# the npm packages, Xvfb and Chromium are here.
net_need_browser() {
  local f
  for f in "$@"; do [ -x "$f" ] || net_skip "$(basename "$f") missing: $f"; done
  [ -d "$NET_NODE_MODULES/playwright-core" ] || net_skip "npm packages missing (run scripts/test-deps)"
  command -v node >/dev/null || net_skip "node missing"
  command -v Xvfb >/dev/null || net_skip "Xvfb missing"
  [ -x /usr/bin/chromium ] || net_skip "/usr/bin/chromium missing"
}

# net_need_lab: skips the test unless a lab of named namespaces can be made here.
net_need_lab() {
  net_lab_possible || net_skip "needs root, /dev/net/tun, iproute2 and nftables"
}

net_isolate() {
  local var=$1
  shift
  if [ "${!var:-}" = 1 ]; then
    ip link set lo up
    return 0
  fi
  if unshare -n true 2>/dev/null; then
    exec unshare -n env "$var=1" bash "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn env "$var=1" bash "$@"
  fi
  return 1
}

# Whether a lab can be made here: root, ip netns and the TUN device.
net_lab_possible() {
  [ "$(id -u)" -eq 0 ] && [ -c /dev/net/tun ] && command -v ip >/dev/null && command -v nft >/dev/null
}

# net_work_init [work dir]: a work folder (NET_WORK, a new temporary one unless given) and the
# processes started for a test (NET_PIDS: add the pid of each), all stopped and the temporary
# folder removed on exit.
net_work_init() {
  NET_WORK=${1:-$(mktemp -d /tmp/tessaran-net.XXXXXX)}
  NET_OWN_WORK=$([ -z "${1:-}" ] && echo 1 || echo 0)
  NET_NAMESPACES=()
  NET_PIDS=()
  trap net_lab_cleanup EXIT
  trap 'echo "interrupted" >&2; exit 130' INT
  trap 'echo "terminated" >&2; exit 143' TERM
}

# net_lab_init <linkemu binary> [work dir]: starts a lab (net_work_init, and namespaces that
# the cleanup removes). NET_PREFIX names its namespaces.
net_lab_init() {
  NET_LINKEMU=$1
  NET_PREFIX="tl$(printf '%04x%04x' $$ $RANDOM)"
  NET_LINKS=0
  net_work_init "${2:-}"
}

# net_fail TEXT: the test failed: TEXT and the end of every log in NET_WORK, then exit 1.
net_fail() {
  local f
  echo "FAIL: $*"
  for f in "$NET_WORK"/*.log; do
    [ -e "$f" ] || continue
    echo "---- $(basename "$f") (last 40 lines)"
    tail -n 40 "$f"
  done
  exit 1
}

# net_wait_text FILE TEXT [seconds, default 30]: waits until FILE holds TEXT (fixed string).
net_wait_text() {
  local deadline=$((SECONDS + $(net_scaled "${3:-30}")))
  until grep -qsF -- "$2" "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# A browser test asks the lab for changes (restart a server, cut a link) one line at a time on
# the fifo "$NET_WORK/ask" and reads "ok" or "failed: ..." from "$NET_WORK/told".
# net_requests_open: makes the two fifos; call it before the browser test starts.
net_requests_open() {
  mkfifo "$NET_WORK/ask" "$NET_WORK/told"
  exec {NET_ASK_FD}<>"$NET_WORK/ask"
}

# net_requests_serve PID OUTPUT: answers each request with the caller's `serve` function until the
# browser test PID ends, then prints its OUTPUT and fails when it failed. Requests are read whole
# (a read that times out may lose part of a line); "quit" comes when the browser test has ended.
net_requests_serve() {
  local test_pid=$1 output=$2 req status=0
  (
    while kill -0 "$test_pid" 2>/dev/null; do sleep 0.5; done
    echo quit >"$NET_WORK/ask"
  ) &
  NET_PIDS+=("$!")
  while read -r -u "$NET_ASK_FD" req && [ "$req" != quit ]; do
    echo "lab: $req" >>"$NET_WORK/lab.log"
    if serve "$req" >>"$NET_WORK/lab.log" 2>&1; then
      echo ok >"$NET_WORK/told"
    else
      echo "failed: $req" >"$NET_WORK/told"
    fi
  done
  wait "$test_pid" || status=$?
  cat "$output"
  [ "$status" -eq 0 ] || net_fail "the browser test failed"
}

# Stops what the lab started, newest first (a router after what runs behind it), and removes its
# namespaces.
net_lab_cleanup() {
  local i p ns
  for ((i = ${#NET_PIDS[@]} - 1; i >= 0; i--)); do kill "${NET_PIDS[i]}" 2>/dev/null || true; done
  for p in "${NET_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  NET_PIDS=()
  for ns in "${NET_NAMESPACES[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  NET_NAMESPACES=()
  if [ "${NET_OWN_WORK:-0}" = 1 ] && [ -z "${NET_KEEP_WORK:-}" ]; then rm -rf "$NET_WORK"; fi
}

# The full name of a lab namespace.
net_name() { echo "$NET_PREFIX-$1"; }

# net_ns NAME: a namespace with loopback up and forwarding on (every namespace may route).
net_ns() {
  local ns
  ns=$(net_name "$1")
  ip netns add "$ns"
  NET_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  # A NAT router must not answer for its outside addresses with addresses of another side.
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0
}

# net_exec NAME command...: runs a command in a lab namespace (in the foreground).
net_exec() {
  local ns
  ns=$(net_name "$1")
  shift
  ip netns exec "$ns" "$@"
}

# net_spawn NAME LOG command...: starts a command in a lab namespace in the background, its
# standard output and error to LOG; its pid is in NET_PID and is stopped by the cleanup.
net_spawn() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$(net_name "$ns")" "$@" >"$log" 2>&1 &
  NET_PID=$!
  NET_PIDS+=("$NET_PID")
}

# net_stop PID: stops one process the lab started, and forgets it.
net_stop() {
  local p keep=()
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for p in "${NET_PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  NET_PIDS=("${keep[@]}")
}

# net_hosts NAME "ADDR NAME..."...: /etc/hosts as programs in that namespace see it, for DNS names
# of the lab (ip netns exec binds /etc/netns/<namespace>/hosts over /etc/hosts).
net_hosts() {
  local ns line
  ns=$(net_name "$1")
  shift
  mkdir -p "/etc/netns/$ns"
  printf '127.0.0.1 localhost\n' >"/etc/netns/$ns/hosts"
  for line in "$@"; do printf '%s\n' "$line" >>"/etc/netns/$ns/hosts"; done
}

# net_link NS1 ADDR1/LEN NS2 ADDR2/LEN [linkemu options...]: a point-to-point link between two
# namespaces. Without options it is a veth pair (a perfect wire); with options, two TUN devices
# joined by linkemu (see linkemu.cpp: --both "rate=8M,delay=40,jitter=10,loss=1,queue=500",
# --outage ...), whose JSON log is $NET_WORK/link-<n>.log and whose pid is NET_LINK_PID. The
# devices are named after the other side: "to-<NS2>" in NS1 and "to-<NS1>" in NS2 (at most 12
# characters of the name are used). NET_LINK_DEV1/NET_LINK_DEV2 name them.
net_link() {
  local a=$1 addr_a=$2 b=$3 addr_b=$4
  shift 4
  local dev_a="to-${b:0:12}" dev_b="to-${a:0:12}"
  local ns_a ns_b
  ns_a=$(net_name "$a")
  ns_b=$(net_name "$b")
  NET_LINKS=$((NET_LINKS + 1))
  NET_LINK_PID=
  if [ $# -eq 0 ]; then
    ip link add "$dev_a" netns "$ns_a" type veth peer name "$dev_b" netns "$ns_b"
  else
    local log="$NET_WORK/link-$NET_LINKS.log"
    "$NET_LINKEMU" --dev-a "$dev_a" --netns-a "/run/netns/$ns_a" --dev-b "$dev_b" \
      --netns-b "/run/netns/$ns_b" --log "$log" "$@" 2>>"$NET_WORK/linkemu.err" &
    NET_LINK_PID=$!
    NET_PIDS+=("$NET_LINK_PID")
    local deadline=$((SECONDS + $(net_scaled 10)))
    until grep -q '"event":"ready"' "$log" 2>/dev/null; do
      if ! kill -0 "$NET_LINK_PID" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
        cat "$NET_WORK/linkemu.err" >&2
        echo "linkemu did not start" >&2
        return 1
      fi
      sleep 0.05
    done
    NET_LINK_LOG=$log
  fi
  ip -n "$ns_a" addr add "$addr_a" dev "$dev_a"
  ip -n "$ns_b" addr add "$addr_b" dev "$dev_b"
  ip -n "$ns_a" link set "$dev_a" up
  ip -n "$ns_b" link set "$dev_b" up
  NET_LINK_DEV1=$dev_a
  NET_LINK_DEV2=$dev_b
}

# net_route NS DEST via|dev TARGET: a route ("default" for the default route).
net_route() {
  local ns
  ns=$(net_name "$1")
  shift
  ip -n "$ns" route add "$@"
}

# net_nat ROUTER WAN_DEV eim|symmetric: the router masquerades what leaves through WAN_DEV (its
# earlier rules and connection-tracking entries go first, so a router can change its kind).
# "eim" keeps one mapping per inside address and port whatever the destination (endpoint
# independent), "symmetric" draws a new port for every destination. Both let in only replies
# (and what they relate to); unsolicited packets from the outside are dropped before connection
# tracking keeps them, since a kept entry for an outside peer's early check would make the
# router pick another port for the inside's own packet to that peer, and every NAT would look
# symmetric.
net_nat() {
  local ns=$1 wan=$2 mode=$3 flags=
  case $mode in
    eim) flags="persistent" ;;
    symmetric) flags="random" ;;
    *) echo "net_nat: mode must be eim or symmetric" >&2; return 1 ;;
  esac
  net_exec "$ns" nft flush ruleset
  net_exec "$ns" nft -f - <<EOF
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat;
    oifname "$wan" masquerade $flags
  }
}
table ip filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "$wan" ct state established,related accept
    iifname "$wan" drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "$wan" ct state established,related accept
    iifname "$wan" drop
  }
}
EOF
}

# net_block_udp ROUTER WAN_DEV: nothing over UDP leaves through WAN_DEV (a firewall that lets only
# TCP out, as in some offices).
net_block_udp() {
  net_exec "$1" nft -f - <<EOF
table inet udpblock {
  chain forward {
    type filter hook forward priority filter - 10; policy accept;
    oifname "$2" meta l4proto udp drop
  }
}
EOF
}

# net_only_tcp ROUTER WAN_DEV PORTS: only TCP to these destination ports (comma-separated)
# leaves through WAN_DEV, nothing else (a firewall that lets out only the web).
net_only_tcp() {
  net_exec "$1" nft -f - <<EOF
table inet onlytcp {
  chain forward {
    type filter hook forward priority filter - 10; policy accept;
    oifname "$2" tcp dport { $3 } accept
    oifname "$2" drop
  }
}
EOF
}

# net_coturn NS LISTEN_ADDR SECRET [--tls CERT KEY] [turnserver options...]: coturn in a
# namespace, with time-limited credentials (use-auth-secret) for realm "tessaran.test", UDP and
# TCP on 3478, and with --tls also TURN over TLS on 443 with that certificate (PEM files). The
# namespace must have a default route (coturn closes its allocations without one). Its log is
# $NET_WORK/coturn.log; its pid is NET_PID.
net_coturn() {
  local ns=$1 addr=$2 secret=$3 tls=(--no-tls)
  shift 3
  if [ "${1:-}" = --tls ]; then
    tls=(--cert="$2" --pkey="$3" --tls-listening-port=443 --no-tlsv1 --no-tlsv1_1)
    shift 3
  fi
  net_spawn "$ns" "$NET_WORK/coturn.log" turnserver -n --no-cli "${tls[@]}" --no-dtls \
    --listening-ip="$addr" --relay-ip="$addr" --listening-port=3478 \
    --use-auth-secret --static-auth-secret="$secret" --realm=tessaran.test \
    --no-stdout-log --log-file=stdout --simple-log --pidfile="$NET_WORK/coturn.pid" \
    --min-port=49152 --max-port=49999 --no-multicast-peers --db="$NET_WORK/turndb" "$@"
}

# net_wait_tcp NS ADDR PORT [seconds, default 20]: waits until a TCP port accepts connections.
net_wait_tcp() {
  local deadline=$((SECONDS + $(net_scaled "${4:-20}")))
  until net_exec "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# net_start_xvfb WIDTHxHEIGHT LOG [command prefix...]: a virtual screen, started through the
# prefix when one is given (ip netns exec NS); sets NET_DISPLAY (":N") and NET_XVFB_PID and adds
# the pid to NET_PIDS, or returns 1 when none came up within 60 s (scaled). The number is drawn
# far above the ones Xvfb's own search (-displayfd alone) walks through from :0, where other
# tests' X servers start at the same moment and wait on each other's lock files; a number in use
# makes Xvfb end, and another is drawn. Xvfb names its display on -displayfd once it listens,
# which on a busy machine can take a while.
net_start_xvfb() {
  local size=$1 log=$2 dfd display= deadline pid= got part
  shift 2
  deadline=$((SECONDS + $(net_scaled 60)))
  while [ -z "$display" ] && [ "$SECONDS" -lt "$deadline" ]; do
    exec {dfd}<> <(:)
    "$@" Xvfb ":$((1000 + RANDOM % 30000))" -displayfd "$dfd" -screen 0 "${size}x24" \
      -nolisten tcp -noreset >>"$log" 2>&1 &
    pid=$!
    # bash reads a pipe a byte at a time: a read that times out keeps what it has read so far
    # (on a loaded machine, the first digits of the number), and the next one reads the rest.
    got=
    while [ "$SECONDS" -lt "$deadline" ]; do
      part=
      if read -r -t 0.1 -u "$dfd" part; then
        display=$got$part
        break
      fi
      got+=$part
      kill -0 "$pid" 2>/dev/null || break
    done
    exec {dfd}<&-
    # The server must take clients: one that named its display and then refused a client was
    # seen on a loaded machine (the host then found no screen); it is replaced.
    if [ -n "$display" ] && ! "$@" env DISPLAY=":$display" xdpyinfo >/dev/null 2>>"$log"; then
      echo "Xvfb :$display named its display but refused a client; starting another" >>"$log"
      display=
    fi
    if [ -z "$display" ]; then
      [ "$SECONDS" -lt "$deadline" ] || ps -o pid,stat,etime,wchan:32,args -p "$pid" >>"$log" 2>&1 || true
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  [ -n "$display" ] || { cat "$log" >&2; echo "Xvfb did not start" >&2; return 1; }
  NET_XVFB_PID=$pid
  NET_PIDS+=("$pid")
  NET_DISPLAY=":$display"
}

# net_xvfb NS WIDTHxHEIGHT: a virtual screen started in a lab namespace (net_start_xvfb).
net_xvfb() {
  net_start_xvfb "$2" "$NET_WORK/xvfb.log" ip netns exec "$(net_name "$1")"
}

# net_two_sides SPEC...: the simplest lab: namespace "h" (10.77.0.1) and namespace "v"
# (10.77.0.2) joined by one link (linkemu options as for net_link, or none for a veth pair), a
# default route on each side through it.
net_two_sides() {
  net_ns h
  net_ns v
  net_link h 10.77.0.1/24 v 10.77.0.2/24 "$@"
  net_route h default dev "$NET_LINK_DEV1"
  net_route v default dev "$NET_LINK_DEV2"
}

# net_internet HOME_NAT OFFICE_NAT [home WAN linkemu options]: a small internet.
#   "pub"       the public network: servers on 203.0.113.10 (relay, coturn), routes to both WANs
#   "home-rt"   home router, WAN 198.51.100.2 (pub side 198.51.100.1), LAN 192.168.10.1/24
#   "home"      the host's PC, 192.168.10.2
#   "office-rt" office router, WAN 192.0.2.2 (pub side 192.0.2.1), LAN 10.20.0.1/24
#   "office"    the viewer's PC, 10.20.0.2
# HOME_NAT and OFFICE_NAT: eim or symmetric (see net_nat). The home WAN goes through linkemu when
# options follow (its log NET_LINK_LOG, pid NET_LINK_PID), else every link is a veth pair.
# NET_PUBLIC_ADDR holds the servers' address.
net_internet() {
  local home_nat=$1 office_nat=$2
  shift 2
  local n
  for n in pub home-rt home office-rt office; do net_ns "$n"; done
  # The servers' address sits on one end of a veth pair that goes nowhere and also carries pub's
  # default route (coturn closes allocations in a namespace without one; packets to unknown
  # places vanish there). The kernel here has no dummy devices.
  ip -n "$(net_name pub)" link add srv0 type veth peer name srv0-end
  ip -n "$(net_name pub)" addr add 203.0.113.10/24 dev srv0
  ip -n "$(net_name pub)" link set srv0 up
  ip -n "$(net_name pub)" link set srv0-end up
  net_route pub default dev srv0
  NET_PUBLIC_ADDR=203.0.113.10

  net_link pub 198.51.100.1/24 home-rt 198.51.100.2/24 "$@"
  NET_HOME_WAN=$NET_LINK_DEV2
  net_route home-rt default via 198.51.100.1
  net_link home-rt 192.168.10.1/24 home 192.168.10.2/24
  net_route home default via 192.168.10.1
  net_nat home-rt "$NET_HOME_WAN" "$home_nat"

  net_link pub 192.0.2.1/24 office-rt 192.0.2.2/24
  NET_OFFICE_WAN=$NET_LINK_DEV2
  net_route office-rt default via 192.0.2.1
  net_link office-rt 10.20.0.1/24 office 10.20.0.2/24
  net_route office default via 10.20.0.1
  net_nat office-rt "$NET_OFFICE_WAN" "$office_nat"
}
