#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, unpacks it into a temporary root (never
# the system), checks what a desktop needs from it, and starts the installed program under Xvfb.
# Usage: installed_program_test.sh BUILD_DIR VERSION
set -euo pipefail
build_dir="$(cd "$1" && pwd)"
version="$2"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
source "$source_dir/scripts/xvfb-lib.sh"

app_id=app.talvex.Talvex
work="$(mktemp -d)"
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- the package builds, with its dependencies declared ---
(cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack did not build the package"; }
debs=("$work"/pkg/talvex_*.deb)
[ -f "${debs[0]}" ] || fail "no talvex_*.deb in the cpack output"
deb="${debs[0]}"
[ "$(dpkg-deb -f "$deb" Package)" = talvex ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
# Package names alone, one a line, from "a (>= 1), b | c".
depends="$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | awk '{ print $1 }')"
# Libraries the program links (found by dpkg-shlibdeps) and ones it only loads (listed by hand).
# The media and verification modules' libraries count as well: dpkg-shlibdeps reads every program file.
for dep in libqt6core6 libqt6widgets6 libqt6svg6 libcurl4 ca-certificates libavformat59 libavcodec59 libswscale6 \
  libopenexr-3-1-30 libpng16-16 libtiff6 libqt6keychain1; do
  grep -q "^$dep" <<<"$depends" || fail "Depends lacks $dep: $(dpkg-deb -f "$deb" Depends)"
done

# --- installed into a temporary root ---
root="$work/root"
dpkg -x "$deb" "$root"
bin="$root/usr/bin/talvex"
desktop="$root/usr/share/applications/$app_id.desktop"
metainfo="$root/usr/share/metainfo/$app_id.metainfo.xml"
[ -x "$bin" ] || fail "usr/bin/talvex missing or not executable"
# FFmpeg is loaded on the first media request from the program's own library folder, so the
# program itself links none of it.
module="$(find "$root/usr/lib" -path '*/talvex/libtalvex_media.so' -print -quit)"
[ -n "$module" ] || fail "no media module in usr/lib/.../talvex"
nm -D --defined-only "$module" | grep -q " T talvex_media_entry$" || fail "the media module has no entry"
if ldd "$bin" | grep -E "libav(codec|format|util)|libswscale"; then
  fail "the program links FFmpeg instead of loading it on first use"
fi
# libcurl too is opened on the first request.
if ldd "$bin" | grep -E "libcurl"; then fail "the program links libcurl instead of opening it"; fi
if ldd "$module" | grep "not found"; then fail "the media module's libraries are missing"; fi
# The keyring is opened only when the settings keep tokens there.
keyring="$(find "$root/usr/lib" -path '*/talvex/libtalvex_keyring.so' -print -quit)"
[ -n "$keyring" ] || fail "no keyring module in usr/lib/.../talvex"
nm -D --defined-only "$keyring" | grep -q " T talvex_keyring_entry$" || fail "the keyring module has no entry"
if ldd "$bin" | grep -E "libqt6keychain|libsecret"; then
  fail "the program links the keyring instead of opening it when the settings ask"
fi
if ldd "$keyring" | grep "not found"; then fail "the keyring module's libraries are missing"; fi
[ -f "$desktop" ] || fail "desktop entry missing"
[ -f "$metainfo" ] || fail "metainfo missing"

desktop-file-validate "$desktop" || fail "desktop-file-validate rejected the desktop entry"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log" >&2; fail "appstreamcli rejected the metainfo"; }

# The menu entry must lead to the installed program and to an icon the theme has in every size.
exec_name="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
[ -x "$root/usr/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
icon_name="$(sed -n 's/^Icon=//p' "$desktop")"
for size in 16 24 32 48 64 128 256 512; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon_name.png"
  [ -f "$png" ] || fail "no ${size}px icon $icon_name.png"
  file -b "$png" | grep -q "PNG image data, $size x $size" || fail "$png is not ${size}x${size}"
done
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon_name.svg" ] || fail "no scalable icon"
# A new version needs its release entry, or software centres show the old one.
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"

# The windowless service: a user unit that runs the installed program headless, can be enabled,
# reports readiness, reloads by SIGHUP and is not restarted for unusable settings; and a manual
# page of this version that formats without a warning. Both name the program where it was
# installed: the package's /usr, and /usr/local as `sudo cmake --install` puts it.
check_service_files() {
  local root="$1" prefix="$2"
  local unit="$root$prefix/lib/systemd/user/talvex.service"
  local manpage="$root$prefix/share/man/man1/talvex.1"
  [ -f "$unit" ] || fail "no user unit $prefix/lib/systemd/user/talvex.service"
  local exec_start
  exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
  [ "$exec_start" = "$prefix/bin/talvex --headless" ] || fail "the $prefix unit runs '$exec_start'"
  [ -x "$root$(cut -d' ' -f1 <<<"$exec_start")" ] || fail "the $prefix unit's program is not installed"
  grep -q '^WantedBy=default.target$' "$unit" || fail "the unit cannot be enabled for the user"
  grep -q '^ExecReload=.*-HUP' "$unit" || fail "the unit does not reload by SIGHUP"
  grep -q '^RestartPreventExitStatus=78$' "$unit" || fail "the unit restarts for unusable settings"
  # A user manager has no network-online.target to wait for.
  if grep -q 'network-online' "$unit"; then fail "the unit waits for network-online.target"; fi
  if grep -qE '@[A-Za-z_]+@' "$unit"; then fail "the unit has a placeholder left"; fi
  [ -f "$manpage" ] || fail "no manual page $prefix/share/man/man1/talvex.1"
  head -1 "$manpage" | grep -qF "\"Talvex $version\"" || fail "the manual page is not of version $version"
  grep -qF "$prefix/lib/systemd/user/talvex.service" "$manpage" || fail "the manual page names another unit"
  local man_warnings
  man_warnings="$(groff -man -Tutf8 -ww -z "$manpage" 2>&1)"
  [ -z "$man_warnings" ] || fail "the manual page does not format cleanly: $man_warnings"
  for option in --background --headless --config --help-all test notify; do
    grep -qF -- "${option//-/\\-}" "$manpage" || fail "the manual page lacks $option"
  done
  for section in "EXIT STATUS" SIGNALS ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    grep -q "^\.SH $section\$" "$manpage" || fail "the manual page has no $section"
  done
}
check_service_files "$root" /usr
local_root="$work/local-root"
DESTDIR="$local_root" cmake --install "$build_dir" --prefix /usr/local >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install did not install"; }
check_service_files "$local_root" /usr/local
if command -v systemd-analyze >/dev/null; then
  # The hardening a user service can have; the figure is systemd's exposure score (0 to 10).
  exposure="$(systemd-analyze security --offline=yes --user --no-pager \
    "$root/usr/lib/systemd/user/talvex.service" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' || true)"
  echo "unit exposure: ${exposure:-unknown}"
fi
# The windowless commands run with no display at all.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin" --version | grep -q "^Talvex $version$" ||
  fail "talvex --version does not say $version"

# --- the installed program starts and keeps running ---
make_private_env "$work/env"
start_xvfb
"$bin" >"$work/app.log" 2>&1 &
app_pid=$!
window="$(wait_for_window Talvex 30)" || { cat "$work/app.log" >&2; fail "no Talvex window appeared"; }
sleep 3
kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log" >&2; fail "the program ended on its own"; }
settings="$HOME/.morvane/config.json"
[ -s "$settings" ] || fail "no settings file at $settings"
python3 -m json.tool "$settings" >/dev/null || fail "the settings file is not JSON"
# The icon is compiled in: the installed program finds it with no asset directory beside it.
# Only the start of the property is read: grep -q leaving early would break xprop's pipe, which
# pipefail counts as a failure.
icon_property="$(xprop -id "$window" -len 64 _NET_WM_ICON)"
grep -q "_NET_WM_ICON(CARDINAL)" <<<"$icon_property" || fail "the window has no icon"
geometry="$(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')"
echo "package $(basename "$deb"): window $window ($geometry), settings written"
