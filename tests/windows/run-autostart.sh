#!/usr/bin/env bash
# The start at logon of the Windows package under Wine: "-autostart on" writes the user's Run
# value (read back with reg.exe), the command line in it, started as Windows starts it at logon,
# runs the windowless launcher, whose host comes up and logs to its file; "-autostart off"
# removes the value.
#
#   run-autostart.sh <package .zip>
set -euo pipefail
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -f "$zip" ] || { echo "FAIL: no package at $zip (scripts/package-windows builds it)"; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-common.sh"
win_enter_netns "$0" "$zip" || { echo "FAIL: cannot create a network namespace"; exit 1; }

work=$(mktemp -d /tmp/tessaran-winauto.XXXXXX)
run_pid=
cleanup() {
  if [ -n "$run_pid" ]; then kill "$run_pid" 2>/dev/null || true; fi
  win_stop_prefix "$work/wine"
  if [ -n "$run_pid" ]; then wait "$run_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pkg=$(win_unpack_package "$zip" "$work/unpacked")
unset DISPLAY WAYLAND_DISPLAY
win_make_prefix "$work/wine"
wine=$(win_loader)
fail() {
  echo "FAIL: $*"
  cat "$work"/*.out "$work"/*.err 2>/dev/null || true
  exit 1
}

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
"$wine" "$pkg/tessaran-host.exe" -autostart on -port 8789 -code 123456789 -encoder x264 \
  -config 'C:\none.json' >"$work/on.out" 2>"$work/on.err" </dev/null || fail "-autostart on failed"
grep -q "Avvio automatico all'accesso attivato" "$work/on.out" || fail "no confirmation"
value=$("$wine" reg query "$key" /v "Tessaran Host" 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *Tessaran Host *REG_SZ *//p')
[ -n "$value" ] || fail "no Run value"
echo "registered: $value"
case $value in
  '"Z:'*'\tessaran-hostw.exe" -config=C:\none.json -port=8789 -code=123456789 -encoder=x264 -log-file=C:\'*'\Tessaran\tessaran-host.log') ;;
  *) fail "unexpected Run value: $value" ;;
esac

# As Windows does at logon: the value is a command line; the program is its quoted first word.
program=${value#\"}
program=${program%%\"*}
rest=${value#"\"$program\" "}
read -r -a args <<<"$rest"
log_win=${args[-1]#-log-file=}
log=$WINEPREFIX/drive_c/${log_win#C:\\}
log=${log//\\//}
"$wine" "$program" "${args[@]}" >"$work/run.out" 2>"$work/run.err" </dev/null &
run_pid=$!
for _ in $(seq 600); do
  grep -q '\[host\] Registrato su signaling con codice 123-456-789' "$log" 2>/dev/null && break
  sleep 0.1
done
grep -q '\[host\] Registrato su signaling con codice 123-456-789' "$log" 2>/dev/null ||
  fail "the host started at logon did not log to $log: $(cat "$log" 2>&1; ls "$(dirname "$log")" 2>&1)"
[ ! -s "$work/run.out" ] || fail "the windowless start wrote to standard output"

"$wine" "$pkg/tessaran-host.exe" -autostart off >"$work/off.out" 2>"$work/off.err" </dev/null ||
  fail "-autostart off failed"
if "$wine" reg query "$key" /v "Tessaran Host" >/dev/null 2>&1; then fail "the Run value is left"; fi
echo "PASS: the Run value written, started as at logon with its log file, and removed"
