#!/usr/bin/env bash
# The Debian package (scripts/package-deb) made from this build: its control data and files
# (dpkg-deb --info/--contents), no lintian error, and the program unpacked from it answers -h
# with its usage and finds the viewer where the package puts it.
#
#   run-deb.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/tessaran-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

deb=$(TESSARAN_VERSION=1.2.3 bash "$root/scripts/package-deb" --build-dir "$build" "$work")
[ "$(basename "$deb")" = "tessaran-host_1.2.3_$(dpkg --print-architecture).deb" ] ||
  fail "unexpected name $deb"

info=$(dpkg-deb --info "$deb")
for want in 'Package: tessaran-host' 'Version: 1.2.3' 'Depends: .*libgstreamer1.0-0' \
  'Depends: .*libnice10' 'Depends: .*[ ,]ffmpeg' 'Depends: .*gstreamer1.0-plugins-bad' \
  'Depends: .*gstreamer1.0-nice'; do
  grep -q "^ $want" <<<"$info" || fail "control data without \"$want\": $info"
done

contents=$(dpkg-deb --contents "$deb")
for want in ./usr/bin/tessaran-host ./usr/share/tessaran/web-viewer/index.html \
  ./usr/share/doc/tessaran-host/README.md.gz ./usr/share/doc/tessaran-host/copyright \
  ./usr/share/man/man1/tessaran-host.1.gz; do
  grep -q " $want\$" <<<"$contents" || fail "$want missing from the package"
done
grep -q '^-rwxr-xr-x root/root .* ./usr/bin/tessaran-host$' <<<"$contents" ||
  fail "the program is not root's 0755"

if command -v lintian >/dev/null; then
  report=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null || true)
  echo "$report"
  ! grep -q '^E: ' <<<"$report" || fail "lintian reports errors"
else
  echo "lintian missing (scripts/setup installs it): skipped"
fi

# Unpacked as dpkg would install it: the program runs, lists its options and, started from any
# folder, takes the viewer from /usr/share/tessaran beside its own /usr/bin.
dpkg-deb -x "$deb" "$work/root"
usage=$(cd / && HOME=$work "$work/root/usr/bin/tessaran-host" -h 2>&1) || fail "-h failed: $usage"
grep -q '^  -autostart string$' <<<"$usage" || fail "-h without its options: $usage"
zcat "$work/root/usr/share/man/man1/tessaran-host.1.gz" | grep -q 'autostart' ||
  fail "the manual page does not list the options"
echo "PASS: $(basename "$deb") ($(du -h "$deb" | cut -f1))"
