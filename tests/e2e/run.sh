#!/usr/bin/env bash
# End-to-end test of the host with headless Chromium as the viewer, inside a network namespace
# that has only loopback: Xvfb, the host in local mode, and viewer.test.mjs driving Chromium.
#
#   run.sh <tessaran-host binary> <web-viewer folder> [test file, default viewer.test.mjs]
#
# Exit status 77 means the test could not run here (no namespace, no browser, no npm packages).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host_bin=$1
web_dir=$2
test_file=${3:-viewer.test.mjs}

# scripts/test sets TESSARAN_E2E_REQUIRED: there, everything the test needs was installed, so a
# missing piece is a failure, not a skip (net_skip).
. "$here/../net/lib.sh"
net_need_browser "$host_bin"

# Run again inside a fresh network namespace with loopback only (root in CI; a user namespace
# elsewhere).
net_isolate TESSARAN_E2E_IN_NETNS "$0" "$@" || net_skip "cannot create a network namespace"

net_work_init
work=$NET_WORK

# A virtual screen of the test's own.
width=1280
height=720
net_start_xvfb "${width}x${height}" "$work/xvfb.log" || exit 1
export DISPLAY=$NET_DISPLAY

# The host: local mode, a PIN, no ICE servers, candidates on loopback only. The namespace is
# ours, so any port is free.
port=8787
pin=4321
export TESSARAN_ICE_SERVERS=
export TESSARAN_ICE_LOCAL_ADDRESSES=127.0.0.1
export LOCALAPPDATA="$work/appdata"
export HOME="$work/home"
mkdir -p "$LOCALAPPDATA" "$HOME"
# In the sanitizer build: GLib's and GStreamer's own process-wide allocations are not leaks.
# Under AddressSanitizer freed memory waits in a quarantine (256 MB by default) that would read as
# growth in the memory check of repeated sessions; a small one keeps the check meaningful.
export ASAN_OPTIONS="quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$here/../lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

"$host_bin" -local -port "$port" -pin "$pin" -code 123456789 -encoder nvenc -fps 60 \
  -web-dir "$web_dir" -config "$work/none.json" >"$work/host.out" 2>"$work/host.log" &
host_pid=$!
NET_PIDS+=("$host_pid")

status=0
E2E_HOST_PID=$host_pid E2E_PORT=$port E2E_PIN=$pin E2E_WIDTH=$width E2E_HEIGHT=$height \
  E2E_HOST_LOG="$work/host.log" E2E_HOST_OUT="$work/host.out" E2E_WORK="$work" \
  node --test --test-concurrency=1 ${E2E_ONLY:+--test-name-pattern="$E2E_ONLY"} "$here/$test_file" || status=$?
[ -n "${E2E_KEEP_LOG:-}" ] && cp "$work/host.log" "$E2E_KEEP_LOG"

# A clean stop: the host ends with status 0 on SIGINT.
kill -INT "$host_pid" 2>/dev/null || true
host_status=0
deadline=$((SECONDS + $(net_scaled 30)))
while kill -0 "$host_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
if kill -0 "$host_pid" 2>/dev/null; then
  echo "host did not stop within 30 s of SIGINT"
  host_status=1
else
  wait "$host_pid" || host_status=$?
fi
if [ "$status" -ne 0 ] || [ "$host_status" -ne 0 ]; then
  echo "---- host standard output"
  cat "$work/host.out"
  echo "---- host log (last 80 lines)"
  tail -n 80 "$work/host.log"
  [ "$host_status" -eq 0 ] || echo "host exit status: $host_status"
  exit 1
fi
