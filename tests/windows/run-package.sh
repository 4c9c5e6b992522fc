#!/usr/bin/env bash
# The Windows package under Wine, as a user gets it: the .zip unpacked into an empty folder,
# tessaran-host.exe started there in local mode with a Wine prefix of its own, inside a network
# namespace that has only loopback. It must print the banner with plain line feeds, serve the
# web viewer and "/health" from the package's own files, and end with status 0 on a console
# interrupt.
#
#   run-package.sh <package .zip>
set -euo pipefail
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -f "$zip" ] || { echo "FAIL: no package at $zip (scripts/package-windows builds it)"; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-common.sh"
win_enter_netns "$0" "$zip" || { echo "FAIL: cannot create a network namespace"; exit 1; }

work=$(mktemp -d /tmp/tessaran-winpkg.XXXXXX)
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
  # The prefix's own server, started in this namespace, ends with everything it runs.
  win_stop_prefix "$work/wine"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pkg=$(win_unpack_package "$zip" "$work/unpacked")

# A prefix of its own: Wine's sockets are made by its server, which must live in this namespace.
unset DISPLAY WAYLAND_DISPLAY
win_make_prefix "$work/wine"
wine=$(win_loader)

fail() {
  echo "FAIL: $*"
  echo "---- standard output"
  cat -A "$work/host.out" 2>/dev/null || true
  echo "---- log"
  cat "$work/host.log" 2>/dev/null || true
  exit 1
}

port=8787
(cd "$work" && exec "$wine" "$pkg/tessaran-host.exe" -port "$port" -code 123456789 \
  -pin 2468 -encoder x264 -config 'C:\none.json' >"$work/host.out" 2>"$work/host.log" </dev/null) &
host_pid=$!

# The banner ends with its rule line; it comes after the server listens.
for _ in $(seq 600); do
  [ "$(grep -c '^====' "$work/host.out" 2>/dev/null)" -ge 3 ] && break
  kill -0 "$host_pid" 2>/dev/null || fail "the host ended before its banner"
  sleep 0.1
done
[ "$(grep -c '^====' "$work/host.out")" -ge 3 ] || fail "no banner within 60 s"
grep -q $'\r' "$work/host.out" && fail "the banner has carriage returns"
grep -q '^  Tessaran Host (Windows) ' "$work/host.out" || fail "banner without the Windows title"
grep -q '^  Codice host : 123-456-789$' "$work/host.out" || fail "banner without the host code"
grep -q '^  PIN accesso : \*\*\*\*$' "$work/host.out" || fail "banner without the PIN line"
grep -q "^  Viewer PC   : http://localhost:$port$" "$work/host.out" || fail "banner without the viewer"

# The viewer's files come from the package's web-viewer folder.
curl -sf "http://127.0.0.1:$port/health" -o "$work/health.json" || fail "/health did not answer"
grep -q '"ok":true' "$work/health.json" || fail "/health answered $(cat "$work/health.json")"
curl -sf "http://127.0.0.1:$port/" -o "$work/index.html" || fail "/ did not answer"
cmp -s "$work/index.html" "$pkg/web-viewer/index.html" || fail "/ is not the package's viewer"

# A console interrupt (Wine turns SIGINT into Ctrl+C for the console program) ends it with 0.
kill -INT "$host_pid"
status=0
for _ in $(seq 300); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "the host did not stop within 30 s of Ctrl+C"
wait "$host_pid" || status=$?
host_pid=
[ "$status" -eq 0 ] || fail "the host ended with status $status after Ctrl+C"
echo "PASS: the package started from $pkg, served the viewer and stopped on Ctrl+C"
