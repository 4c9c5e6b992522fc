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
# missing piece is a failure, not a skip.
skip() {
  if [ -n "${TESSARAN_E2E_REQUIRED:-}" ]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"
  exit 77
}
[ -x "$host_bin" ] || skip "host binary missing: $host_bin"
[ -d "$here/node_modules/playwright-core" ] || skip "npm packages missing (run scripts/test-deps)"
command -v node >/dev/null || skip "node missing"
command -v Xvfb >/dev/null || skip "Xvfb missing"
[ -x /usr/bin/chromium ] || skip "/usr/bin/chromium missing"

# Run again inside a fresh network namespace with loopback only (root in CI; a user namespace
# elsewhere).
. "$here/../net/lib.sh"
net_isolate TESSARAN_E2E_IN_NETNS "$0" "$@" || skip "cannot create a network namespace"

# Tenths of a second in a limit of $1 seconds, multiplied by TESSARAN_TEST_TIME_SCALE.
tenths() {
  awk -v s="${TESSARAN_TEST_TIME_SCALE:-1}" -v l="$1" 'BEGIN { if (s + 0 <= 0) s = 1; printf "%d", l * s * 10 }'
}

work=$(mktemp -d /tmp/tessaran-e2e.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A virtual screen. Its number is drawn far above the ones Xvfb's own search (-displayfd alone)
# walks through from :0, where the suite's other X servers start at the same moment and wait
# on each other's lock files; a number in use makes Xvfb end, and another is drawn. Xvfb names
# its display on -displayfd once it listens, which on a busy machine can take a while.
width=1280
height=720
display=
xvfb_pid=
deadline=$((SECONDS + $(tenths 60) / 10))
while [ -z "$display" ] && [ "$SECONDS" -lt "$deadline" ]; do
  exec {dfd}<> <(:)
  Xvfb ":$((1000 + RANDOM % 30000))" -displayfd "$dfd" -screen 0 "${width}x${height}x24" \
    -nolisten tcp -noreset >>"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  pids+=("$xvfb_pid")
  while [ "$SECONDS" -lt "$deadline" ]; do
    if read -r -t 0.1 -u "$dfd" display && [ -n "$display" ]; then break; fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
  done
  exec {dfd}<&-
  # The host must be able to open it: a server that named its display and then refuses a
  # client (seen once on a loaded machine, the host then found no screen) is replaced.
  if [ -n "$display" ] && ! DISPLAY=":$display" xdpyinfo >/dev/null 2>>"$work/xvfb.log"; then
    echo "Xvfb :$display named its display but refused a client; starting another" >&2
    kill "$xvfb_pid" 2>/dev/null || true
    display=
  fi
done
if [ -z "$display" ]; then
  cat "$work/xvfb.log"
  ps -o pid,stat,etime,wchan:32,args -p "$xvfb_pid" || true
  echo "Xvfb did not start"
  exit 1
fi
export DISPLAY=":$display"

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
pids+=("$host_pid")

status=0
E2E_HOST_PID=$host_pid E2E_PORT=$port E2E_PIN=$pin E2E_WIDTH=$width E2E_HEIGHT=$height \
  E2E_HOST_LOG="$work/host.log" E2E_HOST_OUT="$work/host.out" E2E_WORK="$work" \
  node --test --test-concurrency=1 ${E2E_ONLY:+--test-name-pattern="$E2E_ONLY"} "$here/$test_file" || status=$?
[ -n "${E2E_KEEP_LOG:-}" ] && cp "$work/host.log" "$E2E_KEEP_LOG"

# A clean stop: the host ends with status 0 on SIGINT.
kill -INT "$host_pid" 2>/dev/null || true
host_status=0
for _ in $(seq "$(tenths 30)"); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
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
