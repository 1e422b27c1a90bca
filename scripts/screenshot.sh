#!/usr/bin/env bash
# Pictures of Quorvel's windows: builds, starts a test server on a free loopback port and Quorvel
# under Xvfb, drives it with xdotool to each named state and writes STATE.png into the folder.
#
#   bash scripts/screenshot.sh [-o FOLDER] [--dpi N] [--no-scaling] [--dejavu] [--style NAME]
#                              [STATE ...]
#
# States: login (the login window as it opens), main (the main window after signing in),
# base (the Base page open), user (the User page open). Default: all four; folder: screenshots/.
# The desktop it pretends to be: --dpi N sets the display's Xft.dpi (192 is a 2x screen);
# --no-scaling turns Qt's high-DPI scaling off, so the program sees N dots per inch itself;
# --dejavu leaves DejaVu as the only fonts; --style NAME is the desktop's Qt style (for example
# Adwaita-Dark). Xvfb has no window manager, so the pictures show the windows without their
# frames; the title of each window is written beside its picture as STATE.title.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

out_dir="$root/screenshots"
states=()
dpi=96
no_scaling=""
dejavu=""
style=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out_dir=$2; shift 2 ;;
    --dpi) dpi=$2; shift 2 ;;
    --no-scaling) no_scaling=1; shift ;;
    --dejavu) dejavu=1; shift ;;
    --style) style=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    login|main|base|user) states+=("$1"); shift ;;
    *) echo "screenshot: unknown state or option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
case "$dpi" in
  ''|*[!0-9]*) echo "screenshot: --dpi takes a whole number" >&2; exit 2 ;;
esac
[ ${#states[@]} -gt 0 ] || states=(login main base user)
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)

for tool in Xvfb xdotool xprop python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "screenshot: $tool is missing; run scripts/setup.sh first" >&2
    exit 1
  fi
done

build_dir="${QUORVEL_BUILD_DIR:-$root/build}"
if [ "${QUORVEL_SKIP_BUILD:-}" != 1 ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" --target quorvel quorvel-testserver
fi

work=$(mktemp -d)
xvfb_pid=""
server_pid=""
app_pid=""
cleanup() {
  for pid in "$app_pid" "$server_pid" "$xvfb_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A display number nobody uses.
display_number=""
for n in $(seq 90 190); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display_number=$n; break; fi
done
[ -n "$display_number" ] || { echo "screenshot: no free X display number" >&2; exit 1; }
export DISPLAY=":$display_number"
mkdir -p "$work/fb"
# A screen as much larger as the dots per inch are: the main window fills most of 1024x768 at 96.
screen_width=$((1024 * dpi / 96))
screen_height=$((768 * dpi / 96))
Xvfb "$DISPLAY" -screen 0 "${screen_width}x${screen_height}x24" -fbdir "$work/fb" -noreset -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X$display_number" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
# What a desktop tells its programs about the screen: Qt reads Xft.dpi from the root window.
xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$dpi"

# Only DejaVu, as on a system without Liberation: the faces of fonts-dejavu-core in a folder of
# their own, under the system's matching rules.
if [ -n "$dejavu" ]; then
  mkdir -p "$work/fontconfig/fonts" "$work/fontconfig/cache"
  for face in DejaVuSans DejaVuSans-Bold DejaVuSansMono DejaVuSansMono-Bold DejaVuSerif DejaVuSerif-Bold; do
    file=/usr/share/fonts/truetype/dejavu/$face.ttf
    [ -e "$file" ] && ln -s "$file" "$work/fontconfig/fonts/"
  done
  cat >"$work/fontconfig/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>$work/fontconfig/fonts</dir>
  <cachedir>$work/fontconfig/cache</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
</fontconfig>
CONF
  export FONTCONFIG_FILE="$work/fontconfig/fonts.conf"
fi
[ -z "$style" ] || export QT_STYLE_OVERRIDE="$style"
[ -z "$no_scaling" ] || export QT_ENABLE_HIGHDPI_SCALING=0

# The test server on a free port, with a password made up for this run.
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$password" >"$work/sa-password"
chmod 600 "$work/sa-password"
mkdir -p "$work/data"
"$build_dir/testserver/quorvel-testserver" --listen 127.0.0.1:0 --data-dir "$work/data" \
  --sa-password-file "$work/sa-password" >"$work/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.log" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "screenshot: the test server did not start" >&2; exit 1; }

# Quorvel reads Quorvel.ini beside its executable: a copy of it with its own settings file.
mkdir -p "$work/app"
cp "$build_dir/src/quorvel" "$work/app/quorvel"
cat >"$work/app/Quorvel.ini" <<INI
[Settings]
ServerName=127.0.0.1,$port
AdminLogin=sa
CommandTimeout=90
BaseName=Harvix
FileMDF=$work/data/Harvix_Data.MDF
FileLDF=$work/data/Harvix_Log.LDF
FileBackup=$work/data/Harvix.bak
INI

# Writes the part of the screen that the program's visible windows cover as a PNG.
grab() {
  local name=$1
  local boxes=""
  for wid in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    [ "$WIDTH" -gt 1 ] && [ "$HEIGHT" -gt 1 ] && boxes="$boxes $X,$Y,$WIDTH,$HEIGHT"
  done
  python3 - "$work/fb/Xvfb_screen0" "$out_dir/$name.png" $boxes <<'PY'
import struct, sys, zlib
src, dst, boxes = sys.argv[1], sys.argv[2], [tuple(map(int, b.split(","))) for b in sys.argv[3:]]
data = open(src, "rb").read()
h = struct.unpack(">25I", data[:100])
header_size, width, height, byte_order, bpp, bpl, ncolors = h[0], h[4], h[5], h[7], h[11], h[12], h[19]
masks = h[14:17]
if bpp != 32:
    sys.exit("screenshot: unexpected framebuffer format (%d bits a pixel)" % bpp)
pixels = data[header_size + 12 * ncolors:]
if boxes:
    m = 0
    x0 = max(0, min(b[0] for b in boxes) - m); y0 = max(0, min(b[1] for b in boxes) - m)
    x1 = min(width, max(b[0] + b[2] for b in boxes) + m); y1 = min(height, max(b[1] + b[3] for b in boxes) + m)
else:
    x0, y0, x1, y1 = 0, 0, width, height
order = "little" if byte_order == 0 else "big"
shifts = [(mask & -mask).bit_length() - 1 for mask in masks]
rows = []
for y in range(y0, y1):
    line = pixels[y * bpl + 4 * x0: y * bpl + 4 * x1]
    out = bytearray(b"\0")
    for i in range(0, len(line), 4):
        p = int.from_bytes(line[i:i + 4], order)
        out += bytes(((p & mk) >> s) & 0xFF for mk, s in zip(masks, shifts))
    rows.append(bytes(out))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", x1 - x0, y1 - y0, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(dst, "wb").write(png)
PY
  local title
  title=$(xdotool getwindowname "$(xdotool search --onlyvisible --pid "$app_pid" | tail -n 1)" 2>/dev/null || true)
  printf '%s\n' "$title" >"$out_dir/$name.title.txt"
  echo "screenshot: $out_dir/$name.png  (title: \"$title\")"
}

wait_for_title() {  # a visible window of the program whose title matches the pattern
  local pattern=$1
  for _ in $(seq 1 150); do
    if xdotool search --all --onlyvisible --pid "$app_pid" --name "$pattern" >/dev/null 2>&1; then
      sleep 0.7  # let it paint
      return 0
    fi
    kill -0 "$app_pid" 2>/dev/null || { echo "screenshot: Quorvel ended early" >&2; return 1; }
    sleep 0.1
  done
  echo "screenshot: no window titled like '$pattern' appeared" >&2
  grab "failed-$(date +%s)" || true
  return 1
}

start_quorvel() {
  QT_QPA_PLATFORM=xcb "$work/app/quorvel" >"$work/quorvel.log" 2>&1 &
  app_pid=$!
  wait_for_title '^Login$'
  # No window manager gives the window the keyboard: give it explicitly.
  xdotool search --all --onlyvisible --pid "$app_pid" --name '^Login$' windowfocus --sync
}

stop_quorvel() {
  kill -TERM "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

sign_in() {  # the focus starts in the admin name box; Enter walks Password, Server, OK
  xdotool key --delay 60 Tab
  xdotool type --delay 30 "$password"
  xdotool key --delay 120 Return Return Return
  wait_for_title '^Quorvel \(ver\.'
}

for state in "${states[@]}"; do
  start_quorvel
  case "$state" in
    login) ;;
    main) sign_in ;;
    base) sign_in; xdotool key alt+b; sleep 1.5 ;;
    user) sign_in; xdotool key alt+u; sleep 1.5 ;;
  esac
  xdotool mousemove $((screen_width - 1)) $((screen_height - 1)) 2>/dev/null || true
  grab "$state"
  stop_quorvel
done
