# Shared by the Wine tests of the Windows package (sourced, not run): a loopback-only network
# namespace, the package unpacked into an empty folder, a Wine prefix of the test's own, and the
# Linux processes that Wine runs for that prefix.
. "$(dirname "${BASH_SOURCE[0]}")/../net/lib.sh"

# Runs the calling script again inside a new network namespace (root in CI; a user namespace
# elsewhere) and brings its loopback up once inside. Returns 1 when no namespace can be made.
#   win_enter_netns "$0" "$@"
win_enter_netns() {
  net_isolate TESSARAN_WIN_IN_NETNS "$@"
}

# Unzips the package <zip> into the empty folder <dir>; prints the program's folder.
win_unpack_package() {
  mkdir -p "$2"
  unzip -q "$1" -d "$2"
  echo "$2/TessaranHost"
}

# The 64-bit loader (the wine64 package puts it outside PATH).
win_loader() {
  if [ -x /usr/lib/wine/wine64 ]; then
    echo /usr/lib/wine/wine64
  else
    command -v wine64 || command -v wine
  fi
}

# Makes a new Wine prefix in <dir> and exports Wine's environment for it: 64-bit, no debug
# output, no Mono or Gecko installers, no debugger (a crash would wait on its dialog). Its
# server is started here, inside the namespace, so that Wine's sockets are made in it. The
# caller chooses DISPLAY (unset: Wine's null driver) before calling.
win_make_prefix() {
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  unset WINEPATH
  timeout 300 wineboot -i >/dev/null 2>&1 </dev/null
  timeout 120 wineserver -w
}

# Stops everything that runs in the prefix <dir>.
win_stop_prefix() {
  WINEPREFIX=$1 wineserver -k >/dev/null 2>&1 || true
}

# The Linux process ids of the programs named <name> (for example ffmpeg.exe) that run in the
# Wine prefix <dir>, one a line. Wine names a program's Linux process after its .exe.
win_prefix_processes() {
  local dir=$1 name=$2 p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "$name" ] || continue
    [ "$(awk '{print $3}' "$p/stat" 2>/dev/null)" != Z ] || continue
    if tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$dir"; then
      echo "${p#/proc/}"
    fi
  done
}
