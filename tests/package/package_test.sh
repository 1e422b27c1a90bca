#!/usr/bin/env bash
# Builds the two Debian packages from a build tree, checks them with lintian,
# desktop-file-validate and appstreamcli, unpacks them into a scratch root (dpkg-deb -x; nothing
# is installed on this machine) and runs the unpacked Quorvel under Xvfb against the unpacked
# test server, reading the shipped settings file through /usr/bin/quorvel and
# /usr/lib/quorvel/Quorvel.ini.
#
#   bash tests/package/package_test.sh BUILD_DIR
set -euo pipefail

build_dir=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
desktop_id=org.quorvel.Quorvel

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in cpack dpkg-deb lintian desktop-file-validate appstreamcli Xvfb xdotool xprop; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/setup.sh"
done
[ -n "$version" ] || die "no package version in $build_dir/CPackConfig.cmake"

work=$(mktemp -d)
app_pid=""
helpers=()  # the test server and Xvfb
cleanup() {
  local pid
  for pid in $app_pid "${helpers[@]}"; do
    { kill -TERM "$pid" && wait "$pid"; } 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# --- Build ------------------------------------------------------------------------------------
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; die "cpack failed"; }
deb="$work/packages/quorvel_${version}_${arch}.deb"
server_deb="$work/packages/quorvel-testserver_${version}_${arch}.deb"
[ -f "$deb" ] || die "no $(basename "$deb") (cpack made: $(ls "$work/packages"))"
[ -f "$server_deb" ] || die "no $(basename "$server_deb")"

# --- lintian: no errors, and the one override is the only one used -----------------------------
lintian --fail-on error "$deb" "$server_deb" >"$work/lintian.log" 2>&1 || fail "lintian reports errors"
grep -v '^running with root privileges' "$work/lintian.log" || true
# Shown overridden tags count as failures, so they are listed in a second run.
overrides=$(lintian --show-overrides "$deb" 2>/dev/null | grep '^O: ' || true)
[ "$overrides" = "O: quorvel: relative-symlink ../../../etc/quorvel/Quorvel.ini [usr/lib/quorvel/Quorvel.ini]" ] ||
  fail "overrides used: '$overrides'"

# --- Control fields -----------------------------------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
depends=$(field "$deb" Depends)
for needed in tdsodbc fonts-liberation libqt6widgets6 libodbc2; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done
[ "$(field "$deb" Recommends)" = qt6-wayland ] || fail "Recommends: $(field "$deb" Recommends)"
[[ "$(field "$server_deb" Depends)" == *libc6* ]] || fail "the test server's Depends has no libc6"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
[ "$(cat "$work/conffiles")" = /etc/quorvel/Quorvel.ini ] || fail "conffiles: $(cat "$work/conffiles")"

# --- Unpack and check the layout ----------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$server_deb" "$root"
[ "$(readlink "$root/usr/bin/quorvel")" = ../lib/quorvel/quorvel ] || fail "/usr/bin/quorvel link"
[ "$(readlink "$root/usr/lib/quorvel/Quorvel.ini")" = ../../../etc/quorvel/Quorvel.ini ] ||
  fail "/usr/lib/quorvel/Quorvel.ini link"
[ -x "$root/usr/lib/quorvel/quorvel" ] && [ ! -L "$root/usr/lib/quorvel/quorvel" ] ||
  fail "/usr/lib/quorvel/quorvel is no program"
[ "$(stat -c %a "$root/etc/quorvel/Quorvel.ini")" = 640 ] || fail "the settings file is not 0640"
for page in quorvel quorvel-testserver; do
  [ -f "$root/usr/share/man/man1/$page.1.gz" ] || fail "no man page $page(1)"
done
for doc in quorvel quorvel-testserver; do
  [ -f "$root/usr/share/doc/$doc/copyright" ] || fail "no copyright file for $doc"
done
changelog_version=$(zcat "$root/usr/share/doc/quorvel/changelog.gz" | sed -n '1s/^quorvel (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "changelog's version $changelog_version"

desktop="$root/usr/share/applications/$desktop_id.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx "Exec=quorvel" "$desktop" || fail "the desktop entry does not start quorvel"
metainfo="$root/usr/share/metainfo/$desktop_id.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo names no release $version"
grep -q "<screenshot" "$metainfo" || fail "the metainfo has no screenshot"

icons="$root/usr/share/icons/hicolor"
[ -f "$icons/scalable/apps/$desktop_id.svg" ] || fail "no scalable icon"
for size in 16 24 32 48 64 128 256; do
  png="$icons/${size}x${size}/apps/$desktop_id.png"
  if [ ! -f "$png" ]; then
    fail "no ${size}px icon"
    continue
  fi
  # Width and height: the first two big-endian words of the IHDR chunk.
  read -r w h < <(od -An -tu4 --endian=big -j16 -N8 "$png")
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "the ${size}px icon is ${w}x${h}"
done

# --- The unpacked program without a display -----------------------------------------------------
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
[ "$("${no_display[@]}" "$root/usr/bin/quorvel" --version)" = "Quorvel $version" ] ||
  fail "--version printed '$("${no_display[@]}" "$root/usr/bin/quorvel" --version 2>&1)'"
help=$("${no_display[@]}" "$root/usr/bin/quorvel" --help) || fail "--help failed"
[[ "$help" == "Usage: quorvel"* ]] || fail "--help printed: $help"
[[ "$help" == *"$root/usr/lib/quorvel/Quorvel.ini"* ]] ||
  fail "--help names another settings file: $help"

# --- The unpacked program under Xvfb against the unpacked test server ---------------------------
mkdir -p "$work/data"
"$root/usr/bin/quorvel-testserver" --listen 127.0.0.1:0 --data-dir "$work/data" \
  --server-name PKGTEST --verbose >"$work/server.out" 2>"$work/server.log" &
helpers+=($!)
port_known() { grep -q '^listening on 127\.0\.0\.1:[0-9]*$' "$work/server.out"; }
wait_for 100 port_known || { cat "$work/server.log" >&2; die "the test server did not start"; }
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")

# The shipped file, with only the server and the two files changed: the files by %App.Path%, which
# must be the folder of the real program behind /usr/bin/quorvel.
settings="$root/etc/quorvel/Quorvel.ini"
sed -i -e "s/^ServerName=.*/ServerName=127.0.0.1,$port/" \
  -e 's|^FileMDF=.*|FileMDF=%App.Path%/../../../../data/Harvix_Data.MDF|' \
  -e 's|^FileLDF=.*|FileLDF=%App.Path%/../../../../data/Harvix_Log.LDF|' "$settings"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
helpers+=($!)
exec 3>&-
display_known() { [ -s "$work/display" ]; }
wait_for 100 display_known || { cat "$work/xvfb.log" >&2; die "Xvfb did not start"; }
export DISPLAY=":$(head -n 1 "$work/display")"

# The newest visible window of the program whose title matches, into $window.
find_window() { window=$(xdotool search --onlyvisible --pid "$app_pid" --name "$1" 2>/dev/null | tail -n 1); [ -n "$window" ]; }

QT_QPA_PLATFORM=xcb "$root/usr/bin/quorvel" >"$work/quorvel.log" 2>&1 &
app_pid=$!
wait_for 200 find_window '^Login$' || { cat "$work/quorvel.log" >&2; die "no login window"; }
# What the desktop entry's StartupWMClass names, and the window icon in the installed sizes (Qt
# hands the window manager those below 256 pixels).
[ "$(xprop -id "$window" WM_CLASS)" = 'WM_CLASS(STRING) = "quorvel", "quorvel"' ] ||
  fail "window class: $(xprop -id "$window" WM_CLASS)"
icon_sizes=$(xprop -id "$window" _NET_WM_ICON | grep -ao 'Icon ([0-9]* x' | tr -dc '0-9\n' | tr '\n' ' ')
[ "$icon_sizes" = "16 24 32 48 64 128 " ] || fail "window icon sizes: '$icon_sizes'"
xdotool windowfocus --sync "$window" key --delay 100 Return Return Return Return
wait_for 200 find_window '^Quorvel \(ver\.' || { cat "$work/quorvel.log" >&2; die "no main window"; }
title=$(xdotool getwindowname "$window")
[ "$title" = "Quorvel (ver.$version)      Server: PKGTEST" ] || fail "main window title '$title'"

# The Base page opens with the focus in the MDF box; four Tabs reach the empty Base Name box,
# one more Attach.
# Each list filling of the page asks the server for sp_databases; the page takes keys once the
# answer is in.
databases_asked() { [ "$(grep -ac ': sp_databases$' "$work/server.log")" -ge "$1" ]; }
xdotool windowfocus --sync "$window" key alt+b
wait_for 100 databases_asked 1 || fail "the Base page did not load its list"
sleep 0.5
xdotool key --delay 100 Tab Tab Tab Tab
xdotool type --delay 50 Harvix
xdotool key --delay 100 Tab Return
wait_for 200 find_window '^Quorvel$' || fail "no answer to Attach"
expected_mdf="N'$root/usr/lib/quorvel/../../../../data/Harvix_Data.MDF'"
grep -qF "@filename1 = $expected_mdf" "$work/server.log" ||
  fail "%App.Path% did not give $root/usr/lib/quorvel: $(grep -a sp_attach_db "$work/server.log")"
attached() { grep -aq "^database	Harvix	" "$work/data/quorvel-testserver.state"; }
wait_for 50 attached || fail "the server has no database Harvix"

xdotool key Return  # the answer's OK, then the list is filled again
wait_for 100 databases_asked 3 || fail "the Base page did not fill its list again"
sleep 0.5
find_window '^Quorvel \(ver\.' && xdotool windowfocus --sync "$window" key alt+e
if wait_for 100 eval '! kill -0 "$app_pid" 2>/dev/null'; then
  wait "$app_pid" || fail "Quorvel ended with status $?"
else
  fail "Exit did not end Quorvel"
fi
app_pid=""

if [ "$failures" -ne 0 ]; then
  echo "--- server log" >&2
  tail -n 20 "$work/server.log" >&2
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "package test: $(basename "$deb") and $(basename "$server_deb") passed"
