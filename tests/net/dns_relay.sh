#!/usr/bin/env bash
# A relay of one's own, reached by its DNS name over wss, set up as README's "Run your own relay"
# and "Use the host from anywhere" say: README's config.json, turnserver.conf lines and renewal
# hook are read from README itself (only paths and secrets replaced), and the relay is started
# with the command line of deploy/tessaran-relay.service. The small internet of lib.sh (both
# NATs symmetric, so the picture needs the TURN server), "relay.example" mapped to the servers'
# address in every namespace, a test certificate authority and certificates for that name made
# here with openssl (a renewal during the run is picked up by coturn and the relay). The relay
# runs with no DISPLAY in a namespace with no X server; the host at home registers at
# wss://relay.example/ws with README's options; dns_relay.test.mjs opens https://relay.example/
# in headless Chromium at the office, which trusts the test authority through an NSS database
# in its HOME, as a person's browser trusts a public one.
#
#   dns_relay.sh <tessaran-host binary> <tessaran-relay binary> <linkemu binary>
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
command -v certutil >/dev/null || net_skip "certutil missing (libnss3-tools, scripts/setup)"
command -v openssl >/dev/null || net_skip "openssl missing"
net_need_lab

name=relay.example
code=318273645
pin=5081
net_lab_init "$linkemu"
work=$NET_WORK
net_internet symmetric symmetric
pub=$NET_PUBLIC_ADDR
for ns in pub home office; do net_hosts "$ns" "$pub $name"; done

# The text of README's fenced block in "Run your own relay" that follows the first line holding
# $1 (a fixed string).
readme_block() {
  awk -v after="$1" '
    /^## / { in_section = ($0 == "## Run your own relay") }
    !in_section { next }
    !seen && index($0, after) { seen = 1; next }
    seen && !inside && /^ *```/ { inside = 1; match($0, /^ */); indent = RLENGTH; next }
    inside && /^ *```/ { exit }
    inside { print substr($0, indent + 1) }
  ' "$root/README.md"
}

# A certificate authority of the test, and certificates for the relay's name as a public CA
# issues them, where certbot keeps them (issue_cert).
etc=$work/etc/tessaran-relay
live=$work/letsencrypt/live/$name
mkdir -p "$live"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Tessaran test CA $RANDOM" -keyout "$work/ca.key" -out "$work/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>>"$work/openssl.log"
issue_cert() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
    -keyout "$live/privkey.pem" -out "$work/relay.csr" 2>>"$work/openssl.log"
  openssl x509 -req -in "$work/relay.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -out "$live/fullchain.pem" -extfile <(printf '%s\n' \
    "subjectAltName=DNS:$name" "extendedKeyUsage=serverAuth" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature") 2>>"$work/openssl.log"
}

# README's renewal hook, with the lab's paths, the test's own group in place of the service's,
# and its signal sent to the lab's coturn (none is running at the first copy).
readme_block "renewal-hooks/deploy/tessaran-relay" | sed -e "s#/etc/letsencrypt/live/$name/#$live/#g" \
  -e "s#/etc/tessaran-relay#$etc#g" -e "s#-g tessaran-relay#-g $(id -gn)#g" \
  -e "s#systemctl kill -s USR2 coturn#kill -USR2 \"\$(cat '$work/coturn.pid' 2>/dev/null)\"#" \
  >"$work/renewal-hook"
grep -q "^install -m 0640" "$work/renewal-hook" || net_fail "README's renewal hook not found"
issue_cert
sh "$work/renewal-hook" 2>>"$work/lab.log"

secret="lab-secret-$RANDOM$RANDOM$RANDOM"
# README's paths under /etc/tessaran-relay live in the work folder here.
from_readme() { sed -e "s#/etc/tessaran-relay/#$etc/#g" -e "s#<a long random secret>#$secret#" \
  -e "s#<the same secret as coturn's>#$secret#"; }

# coturn with README's lines. The lab adds only what a test must keep to itself: its address
# (the servers' namespace also holds the routers' link addresses, a VM would have one), its
# files and its log.
readme_block "/etc/turnserver.conf" | from_readme >"$work/turnserver.conf"
grep -q '^use-auth-secret$' "$work/turnserver.conf" || net_fail "README's turnserver.conf lines not found"
net_spawn pub "$work/coturn.log" turnserver -c "$work/turnserver.conf" \
  --listening-ip="$pub" --relay-ip="$pub" --pidfile="$work/coturn.pid" --db="$work/turndb" \
  --no-stdout-log --log-file=stdout --simple-log
net_wait_tcp pub "$pub" 3478 20 || net_fail "coturn did not listen on 3478"

# The relay: README's config.json, and the unit's command line with its paths replaced as above,
# the state folder as systemd gives it, no DISPLAY.
readme_block "/etc/tessaran-relay/config.json" | from_readme >"$etc/config.json"
chmod 0640 "$etc/config.json"
grep -q '"tlsCert"' "$etc/config.json" || net_fail "README's config.json not found"
exec_start=$(sed -n 's/^ExecStart=//p' "$root/deploy/tessaran-relay.service")
[ -n "$exec_start" ] || net_fail "no ExecStart in deploy/tessaran-relay.service"
read -r -a relay_cmd <<<"$(printf '%s\n' "$exec_start" | sed -e "s#/etc/tessaran-relay/#$etc/#g" \
  -e "s#^/usr/local/bin/tessaran-relay #$relay_bin #" \
  -e "s#/usr/local/share/tessaran/web-viewer#$root/apps/web-viewer#")"
mkdir -p "$work/var-lib-tessaran-relay"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
net_spawn pub "$work/relay.log" env -u DISPLAY STATE_DIRECTORY="$work/var-lib-tessaran-relay" \
  "${relay_cmd[@]}"
relay_pid=$NET_PID
net_wait_tcp pub "$pub" 443 30 || net_fail "the relay did not listen on 443"
# Its health, by name, over https with the test authority, from the office.
healthz() {
  net_exec office curl -sS --max-time "$(net_scaled 10)" --cacert "$work/ca.pem" \
    "https://$name/healthz" 2>&1
}
health=$(healthz) || net_fail "https://$name/healthz: $health"
[ "$health" = ok ] || net_fail "https://$name/healthz answered: $health"

# A renewal: a new certificate and key through the hook, picked up by coturn and the relay
# without a restart (the relay looks at its files at most once a second, as clients arrive).
issue_cert
sh "$work/renewal-hook" 2>>"$work/lab.log"
net_wait_text "$work/coturn.log" "Reloading TLS certificates" 10 || net_fail "coturn kept its old certificate"
deadline=$((SECONDS + $(net_scaled 10)))
until grep -qF "Certificato TLS ricaricato" "$work/relay.log"; do
  [ "$SECONDS" -lt "$deadline" ] || net_fail "the relay kept its old certificate"
  healthz >/dev/null || true
  sleep 0.3
done
health=$(healthz) || net_fail "https://$name/healthz after the renewal: $health"
[ "$health" = ok ] || net_fail "https://$name/healthz after the renewal answered: $health"

# The host at home, as "Use the host from anywhere" starts it, with the test authority.
mkdir -p "$work/home-host"
net_xvfb home 1280x720
net_spawn home "$work/host.log" env DISPLAY="$NET_DISPLAY" TESSARAN_ICE_SERVERS= \
  LOCALAPPDATA="$work/home-host" HOME="$work/home-host" \
  "$host_bin" -local=false -signaling "wss://$name/ws" -pin "$pin" -ca-file "$work/ca.pem" \
  -code "$code" -encoder x264 -fps 30 -bitrate 2M -config "$work/none.json"
host_pid=$NET_PID
net_wait_text "$work/host.log" "Registrato su signaling" 30 || net_fail "the host did not register with the relay"

# The office PC's browser trusts the test authority as its user's own.
office_home=$work/office-home
mkdir -p "$office_home/.pki/nssdb"
certutil -d "sql:$office_home/.pki/nssdb" -N --empty-password
certutil -d "sql:$office_home/.pki/nssdb" -A -t C,, -n "tessaran test CA" -i "$work/ca.pem"

status=0
net_exec office env HOME="$office_home" NET_ORIGIN="https://$name" NET_CODE="$code" \
  NET_PIN="$pin" node --test --test-concurrency=1 --test-reporter=spec "$here/dns_relay.test.mjs" \
  >"$work/browser.log" 2>&1 || status=$?
cat "$work/browser.log"
[ "$status" -eq 0 ] || net_fail "the browser test failed"
grep -E "candidat|coppia|pair" "$work/host.log" | tail -n 3 || true

# Both stop cleanly on SIGTERM, the host while its screen is still there (and, in the sanitizer
# build, with nothing to report).
for what in host relay; do
  pid_var=${what}_pid
  kill "${!pid_var}"
  status=0
  wait "${!pid_var}" || status=$?
  net_stop "${!pid_var}"
  [ "$status" -eq 0 ] || net_fail "the $what ended with status $status"
done
