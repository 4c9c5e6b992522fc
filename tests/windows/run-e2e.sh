#!/usr/bin/env bash
# The Windows package end to end under Wine: the .zip unpacked into an empty folder,
# tessaran-host.exe started there in local mode with a PIN, a Wine prefix of its own and nothing
# on PATH, capturing with the package's own ffmpeg.exe a known picture (four coloured quarters)
# that a Windows program shows on Wine's desktop (a private Xvfb screen), and headless Chromium
# on Linux as the viewer (tests/e2e/windows.test.mjs), which reads the colours back from the
# decoded video; all inside one network namespace that has only loopback. Desktop Duplication
# does not start under Wine: the host must fall back to GDI capture. A low-level input hook and
# a clipboard reader, Windows programs in the same Wine desktop, show what the host handed to
# Windows.
# The host is stopped with a console interrupt by the browser test, which checks that no
# ffmpeg.exe is left; here its exit status must be 0.
#
#   run-e2e.sh <package .zip> <input hook .exe> <clipboard reader .exe> <screen pattern .exe>
#
# Exit status 77 means the test could not run here (no namespace, browser, npm packages).
# E2E_KEEP=1 keeps the work folder in /tmp (logs, the hook's records) for a look afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
e2e=$(cd "$here/../e2e" && pwd)
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
zip=$(abs "$1")
hook_exe=$(abs "$2")
clip_exe=$(abs "$3")
pattern_exe=$(abs "$4")

# scripts/test sets TESSARAN_E2E_REQUIRED: there, everything the test needs was installed, so a
# missing piece is a failure, not a skip.
skip() {
  if [ -n "${TESSARAN_E2E_REQUIRED:-}" ]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"
  exit 77
}
[ -f "$zip" ] || { echo "FAIL: no package at $zip (scripts/package-windows builds it)"; exit 1; }
for f in "$hook_exe" "$clip_exe" "$pattern_exe"; do
  [ -f "$f" ] || { echo "FAIL: missing $f"; exit 1; }
done
[ -d "$e2e/node_modules/playwright-core" ] || skip "npm packages missing (run scripts/test-deps)"
command -v node >/dev/null || skip "node missing"
command -v Xvfb >/dev/null || skip "Xvfb missing"
[ -x /usr/bin/chromium ] || skip "/usr/bin/chromium missing"

. "$here/wine-common.sh"
win_enter_netns "$0" "$@" || skip "cannot create a network namespace"

work=$(mktemp -d /tmp/tessaran-wine-e2e.XXXXXX)
hook_pid=
host_pid=
pattern_pid=
xvfb_pid=
cleanup() {
  local p
  for p in $hook_pid $host_pid $pattern_pid; do kill "$p" 2>/dev/null || true; done
  # The prefix's own server, started in this namespace, ends with everything it runs.
  win_stop_prefix "$work/wine"
  for p in $hook_pid $host_pid $pattern_pid; do wait "$p" 2>/dev/null || true; done
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  [ -n "${E2E_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scale=${TESSARAN_TEST_TIME_SCALE:-1}
# Polls "$@" every 0.1 s until it succeeds, for at most <seconds> times the time scale.
wait_for() {
  local seconds=$1
  shift
  local tries
  tries=$(awk -v s="$seconds" -v k="$scale" \
    'BEGIN { if (k + 0 <= 0) k = 1; n = s * k * 10; if (n < 1) n = 1; print int(n) }')
  for _ in $(seq "$tries"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}

fail() {
  echo "FAIL: $*"
  echo "---- host standard output"
  cat "$work/host.out" 2>/dev/null || true
  echo "---- host log (last 80 lines)"
  tail -n 80 "$work/host.log" 2>/dev/null || true
  echo "---- what the input hook saw"
  cat "$work/hook.log" "$work/hook.err" 2>/dev/null || true
  exit 1
}

# Wine's desktop: a private Xvfb screen (a display number drawn at random, tried again when
# taken), where GDI capture sees what Windows programs draw, and low-level hooks and the
# clipboard are shared by every program of the prefix as on Windows. -noreset keeps the pointer
# and the clipboard when a client leaves.
for _ in 1 2 3 4 5 6 7 8; do
  display=$((RANDOM % 5000 + 1000))
  [ -e "/tmp/.X11-unix/X$display" ] && continue
  Xvfb ":$display" -screen 0 800x600x24 -noreset -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  started() { [ -e "/tmp/.X11-unix/X$display" ]; }
  if wait_for 10 started && kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
done
[ -n "$xvfb_pid" ] || fail "no Xvfb screen: $(cat "$work/xvfb.log")"
export DISPLAY=:$display
unset WAYLAND_DISPLAY

pkg=$(win_unpack_package "$zip" "$work/unpacked")
[ -f "$pkg/ffmpeg.exe" ] || fail "the package has no ffmpeg.exe"
win_make_prefix "$work/wine"
wine=$(win_loader)
# Nothing on the host's PATH but Windows' own folders: the package's ffmpeg.exe must be found.
unset WINEPATH

# The known picture, before anything else draws.
"$wine" "$pattern_exe" >"$work/pattern.log" 2>"$work/pattern.err" </dev/null &
pattern_pid=$!
pattern_ready() { grep -q '^ready ' "$work/pattern.log"; }
wait_for 60 pattern_ready || fail "the screen pattern did not show: $(cat "$work/pattern.err")"

# The hook first, so that it sees everything the host injects.
"$wine" "$hook_exe" >"$work/hook.log" 2>"$work/hook.err" </dev/null &
hook_pid=$!
hook_ready() { grep -qx ready "$work/hook.log"; }
wait_for 60 hook_ready || fail "the input hook did not start"

# The host: local mode with a PIN, the encoder chosen by probing, no ICE servers, candidates on
# loopback only.
port=8787
pin=2468
export TESSARAN_ICE_SERVERS=
export TESSARAN_ICE_LOCAL_ADDRESSES=127.0.0.1
(cd "$work" && exec "$wine" "$pkg/tessaran-host.exe" -port "$port" -code 123456789 -pin "$pin" \
  -config 'C:\none.json' >"$work/host.out" 2>"$work/host.log" </dev/null) &
host_pid=$!
banner_shown() { [ "$(grep -c '^====' "$work/host.out" 2>/dev/null)" -ge 3 ]; }
wait_for 60 banner_shown || fail "no banner within 60 s"

status=0
E2E_HOST_PID=$host_pid E2E_PORT=$port E2E_PIN=$pin E2E_WORK="$work" \
  E2E_HOST_LOG="$work/host.log" E2E_HOOK_LOG="$work/hook.log" \
  E2E_WINE="$wine" E2E_CLIPBOARD_EXE="$clip_exe" \
  node --test --test-concurrency=1 "$e2e/windows.test.mjs" || status=$?
[ "$status" -eq 0 ] || fail "the browser test failed"

# The browser test stopped the host with a console interrupt (Wine turns SIGINT into Ctrl+C).
host_status=0
wait "$host_pid" || host_status=$?
host_pid=
[ "$host_status" -eq 0 ] || fail "the host ended with status $host_status after Ctrl+C"
left=$(win_prefix_processes "$WINEPREFIX" ffmpeg.exe)
[ -z "$left" ] || fail "ffmpeg.exe still runs after the host ended: $left"
echo "PASS: the packaged host under Wine captured Wine's desktop with its own FFmpeg, served Chromium end to end and stopped with status 0"
