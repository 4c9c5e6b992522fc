#!/usr/bin/env bash
# The Windows package end to end under Wine: the .zip unpacked into an empty folder,
# tessaran-host.exe started there in local mode with a PIN and a Wine prefix of its own, a
# stand-in ffmpeg.exe on its PATH replaying a stream recorded here by the real FFmpeg, and headless
# Chromium on Linux as the viewer (tests/e2e/windows.test.mjs), all inside one network namespace
# that has only loopback. A low-level input hook and a clipboard reader, Windows programs in the
# same Wine desktop, show what the host handed to Windows.
# The host is stopped with a console interrupt by the browser test, which checks that no
# ffmpeg.exe is left; here its exit status must be 0.
#
#   run-e2e.sh <package .zip> <fake ffmpeg.exe> <input hook .exe> <clipboard reader .exe>
#
# Exit status 77 means the test could not run here (no namespace, browser, npm packages).
# E2E_KEEP=1 keeps the work folder in /tmp (logs, the hook's records) for a look afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
e2e=$(cd "$here/../e2e" && pwd)
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
zip=$(abs "$1")
fake_ffmpeg=$(abs "$2")
hook_exe=$(abs "$3")
clip_exe=$(abs "$4")

# scripts/test sets TESSARAN_E2E_REQUIRED: there, everything the test needs was installed, so a
# missing piece is a failure, not a skip.
skip() {
  if [ -n "${TESSARAN_E2E_REQUIRED:-}" ]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"
  exit 77
}
[ -f "$zip" ] || { echo "FAIL: no package at $zip (scripts/package-windows builds it)"; exit 1; }
for f in "$fake_ffmpeg" "$hook_exe" "$clip_exe"; do
  [ -f "$f" ] || { echo "FAIL: missing $f"; exit 1; }
done
[ -d "$e2e/node_modules/playwright-core" ] || skip "npm packages missing (run scripts/test-deps)"
command -v node >/dev/null || skip "node missing"
command -v ffmpeg >/dev/null || skip "ffmpeg missing"
[ -x /usr/bin/chromium ] || skip "/usr/bin/chromium missing"

. "$here/wine-common.sh"
win_enter_netns "$0" "$@" || skip "cannot create a network namespace"

work=$(mktemp -d /tmp/tessaran-wine-e2e.XXXXXX)
hook_pid=
host_pid=
cleanup() {
  local p
  for p in $hook_pid $host_pid; do kill "$p" 2>/dev/null || true; done
  # The prefix's own server, started in this namespace, ends with everything it runs.
  win_stop_prefix "$work/wine"
  for p in $hook_pid $host_pid; do wait "$p" 2>/dev/null || true; done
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
  echo "---- FFmpeg runs (encoder of each)"
  cat "$work/ffmpeg-runs.txt" 2>/dev/null || true
  exit 1
}

# Wine's desktop: its null driver's (a 1024x768 screen of its own, no X server), where low-level
# hooks and the clipboard are shared by every program of the prefix as on Windows.
unset DISPLAY WAYLAND_DISPLAY

# The recorded stream: the real FFmpeg with the host's software encoder settings, at a size
# unlike the screen's, so that the size the browser decodes can only come from the stream.
stream_width=640
stream_height=360
ffmpeg -nostdin -hide_banner -loglevel error \
  -f lavfi -i "testsrc2=s=${stream_width}x${stream_height}:r=30" -frames:v 90 \
  -pix_fmt yuv420p -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline \
  -bf 0 -g 30 -x264-params aud=1:repeat-headers=1 -f h264 "$work/stream.h264"

pkg=$(win_unpack_package "$zip" "$work/unpacked")
win_make_prefix "$work/wine"
wine=$(win_loader)

# Windows paths of Linux files (Wine's drive Z: is the root folder).
winpath() { echo "Z:${1//\//\\}"; }

# The stand-in FFmpeg, first on the host's PATH (Wine puts WINEPATH in front of PATH).
mkdir -p "$work/bin"
cp "$fake_ffmpeg" "$work/bin/ffmpeg.exe"
export WINEPATH
WINEPATH=$(winpath "$work/bin")
export FAKE_FFMPEG_MODE=replay FAKE_FFMPEG_FPS=30
FAKE_FFMPEG_STREAM=$(winpath "$work/stream.h264")
FAKE_FFMPEG_LOG=$(winpath "$work/ffmpeg-runs.txt")
export FAKE_FFMPEG_STREAM FAKE_FFMPEG_LOG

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
  E2E_FFMPEG_RUNS="$work/ffmpeg-runs.txt" E2E_WINE="$wine" E2E_CLIPBOARD_EXE="$clip_exe" \
  E2E_STREAM_WIDTH=$stream_width E2E_STREAM_HEIGHT=$stream_height \
  node --test --test-concurrency=1 "$e2e/windows.test.mjs" || status=$?
[ "$status" -eq 0 ] || fail "the browser test failed"

# The browser test stopped the host with a console interrupt (Wine turns SIGINT into Ctrl+C).
host_status=0
wait "$host_pid" || host_status=$?
host_pid=
[ "$host_status" -eq 0 ] || fail "the host ended with status $host_status after Ctrl+C"
left=$(win_prefix_processes "$WINEPREFIX" ffmpeg.exe)
[ -z "$left" ] || fail "ffmpeg.exe still runs after the host ended: $left"
echo "PASS: the packaged host under Wine served Chromium end to end and stopped with status 0"
