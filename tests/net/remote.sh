#!/usr/bin/env bash
# Remote mode across a small internet (lib.sh's net_internet, both NATs symmetric): the relay
# program on the public network, handing out TURN credentials it mints for coturn (UDP and TCP
# 3478), the host at home under Xvfb, and the viewer page as
# the relay serves it in headless Chromium at the office. coturn also speaks TLS on 443 with a
# certificate for turn.example from the test's own authority, and the relay hands that out as a
# turns: server too. remote.test.mjs drives the rows; it asks this script, through a FIFO, to
# restart the relay, to give the home router another public address, to block UDP at the
# office and then at home, to let only TCP 443 out of both, or to check what the host did with
# a turns: server whose certificate it must not trust.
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

# A certificate authority of the test's own, and from it a certificate for turn.example; a
# self-signed one for turn-bad.example. Both names on the public network, as every side sees it.
pki=$work/pki
mkdir -p "$pki"
(
  cd "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tessaran-lab-ca \
    -keyout ca.key -out ca.pem
  openssl req -newkey rsa:2048 -nodes -subj /CN=turn.example -keyout turn.key -out turn.csr
  printf 'subjectAltName=DNS:turn.example\n' >turn.ext
  openssl x509 -req -in turn.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile turn.ext -out turn.pem
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=turn-bad.example \
    -addext subjectAltName=DNS:turn-bad.example -keyout bad.key -out bad.pem
) >"$work/pki.log" 2>&1 || net_fail "openssl could not make the test certificates"
chmod 644 "$pki"/*.key
ip -n "$(net_name pub)" addr add 203.0.113.12/24 dev srv0
for ns in home office; do
  net_hosts "$ns" "$pub turn.example" "203.0.113.12 turn-bad.example"
done

# coturn on the servers' address, UDP and TCP 3478, and TLS on 443 for turn.example. (Chromium
# does not speak plain TURN over TCP to port 443, which it takes for TLS; browsers behind a
# firewall that lets only 443 out need a turns: server there.)
net_coturn pub "$pub" "$secret" --tls "$pki/turn.pem" "$pki/turn.key"
net_wait_tcp pub "$pub" 3478 20 || net_fail "coturn did not listen on 3478"
net_wait_tcp pub "$pub" 443 20 || net_fail "coturn did not listen on 443"
# A TLS server with a certificate nobody trusts, in the host's own ICE settings as a turns:
# server: the host must refuse it before it says anything (its log then names the server).
net_spawn pub "$work/untrusted.log" openssl s_server -accept 203.0.113.12:443 \
  -cert "$pki/bad.pem" -key "$pki/bad.key" -rev
net_wait_tcp pub 203.0.113.12 443 20 || net_fail "the untrusted TLS server did not listen"
untrusted_password="lab-password-$RANDOM$RANDOM"

# The relay, with no DISPLAY: the viewer's web server and signalling, minting TURN credentials.
mkdir -p "$work/relay-state" "$work/home-host"
relay_pid=
start_relay() {
  net_spawn pub "$work/relay.log" env -u DISPLAY "$relay_bin" -listen "$pub:8787" \
    -turn-url "turn:$pub:3478?transport=udp,turn:$pub:3478?transport=tcp,turns:turn.example:443?transport=tcp" \
    -turn-secret "$secret" -web-dir "$root/apps/web-viewer" -state-dir "$work/relay-state"
  relay_pid=$NET_PID
  net_wait_tcp pub "$pub" 8787 30 || net_fail "the relay did not listen"
}
start_relay

# The host at home: remote mode to the relay; of its own only the untrusted turns: server, and
# the test's authority for the relay's one.
net_xvfb home 1280x720
net_spawn home "$work/host.log" env DISPLAY="$NET_DISPLAY" TESSARAN_ICE_SERVERS= \
  LOCALAPPDATA="$work/home-host" HOME="$work/home-host" \
  "$host_bin" -local=false -signaling "ws://$pub:8787/ws" -code 123456789 \
  -encoder x264 -fps 30 -bitrate 2M -config "$work/none.json" -ca-file "$pki/ca.pem" \
  -ice-server "turns:turn-bad.example:443?transport=tcp" -ice-user lab-user \
  -ice-password "$untrusted_password"
net_wait_text "$work/host.log" "Registrato su signaling" 30 || net_fail "the host did not register with the relay"

# What the browser test asks for, one line at a time; "ok" or an error goes back.
net_requests_open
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
    only-443)
      # Both sides reach only the web: TCP 443, and the relay's signalling port.
      net_only_tcp office-rt "$NET_OFFICE_WAN" 443,8787
      net_only_tcp home-rt "$NET_HOME_WAN" 443,8787
      ;;
    untrusted-refused)
      # The host met the server, refused its certificate before a byte of TURN, and said so.
      grep -F "Server TURN su TLS turn-bad.example:443 rifiutato: certificato non valido" \
        "$work/host.log" &&
        grep -q "alert" "$work/untrusted.log" &&
        ! grep -q "CONNECTION ESTABLISHED" "$work/untrusted.log" &&
        ! grep -aqF -e "$untrusted_password" -e lab-user "$work/untrusted.log" &&
        ! grep -qF -e "$untrusted_password" "$work/host.log"
      ;;
    *) return 1 ;;
  esac
}

net_spawn office "$work/browser.log" env NET_ORIGIN="http://$pub:8787" NET_CODE=123456789 \
  NET_ASK="$work/ask" NET_TOLD="$work/told" \
  node --test --test-concurrency=1 --test-reporter=spec \
  ${NET_ROWS:+--test-name-pattern="$NET_ROWS"} "$here/remote.test.mjs"
net_requests_serve "$NET_PID" "$work/browser.log"
grep -E "Candidati ICE|Coppia ICE|TURN su TLS" "$work/host.log" | tail -n 8 || true
