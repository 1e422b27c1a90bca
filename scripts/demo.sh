#!/usr/bin/env bash
# Tries Quorvel on this machine: quorvel-testserver on 127.0.0.1:1433 (what "(local)" reaches)
# with the sample database files ready to attach, then Quorvel against it. The server stops when
# Quorvel ends.
#
# The sa password is the one a fresh installation has, empty, unless QUORVEL_SA_PASSWORD is set;
# it goes to the server through a file only this user can read and is typed at the login window.
# QUORVEL_TESTSERVER_GENERATION=7.0 makes the server behave as SQL Server 7.0 instead of 2000.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

no_display() {
  echo "demo: $1" >&2
  echo "demo: run this from a desktop terminal (or over ssh -X), or use" >&2
  echo "demo:   bash scripts/screenshot.sh main" >&2
  echo "demo: to get pictures of the windows under Xvfb instead." >&2
  exit 2
}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  no_display "no display: Quorvel is a desktop program and needs an X11 or Wayland session."
fi
# A DISPLAY left over from another session fails only after the build, and obscurely: ask first.
if [ -z "${WAYLAND_DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; then
  no_display "the X display '$DISPLAY' does not answer: Quorvel cannot open its windows there."
fi

bash scripts/setup.sh
build_dir="${QUORVEL_BUILD_DIR:-$root/build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target quorvel quorvel-testserver

server_bin="$build_dir/testserver/quorvel-testserver"
quorvel_bin="$build_dir/src/quorvel"
data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/quorvel/testserver"
log="$build_dir/testserver.log"
mkdir -p "$data_dir"

if (exec 3<>/dev/tcp/127.0.0.1/1433) 2>/dev/null; then
  echo "demo: something already listens on 127.0.0.1:1433; stop it first (a test server left" >&2
  echo "demo: running by an earlier demo, or a real server) and run this again." >&2
  exit 1
fi

server_args=(--listen 127.0.0.1:1433 --data-dir "$data_dir")
generation="${QUORVEL_TESTSERVER_GENERATION:-2000}"
case "$generation" in
  2000 | 7.0) server_args+=(--generation "$generation") ;;
  *)
    echo "demo: QUORVEL_TESTSERVER_GENERATION is '$generation'; it takes 2000 or 7.0." >&2
    exit 2
    ;;
esac
password_file=""
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$password_file" ]; then rm -f "$password_file"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -n "${QUORVEL_SA_PASSWORD:-}" ]; then
  password_file=$(mktemp)
  chmod 600 "$password_file"
  printf '%s\n' "$QUORVEL_SA_PASSWORD" >"$password_file"
  server_args+=(--sa-password-file "$password_file")
fi

"$server_bin" "${server_args[@]}" >"$log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  if grep -q '^listening on ' "$log" 2>/dev/null; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: quorvel-testserver did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^listening on ' "$log"; then
  echo "demo: quorvel-testserver did not report that it listens; see $log" >&2
  exit 1
fi
echo "demo: quorvel-testserver as SQL Server $generation, $(grep -m1 '^listening on ' "$log"), data in $data_dir (log: $log)"

# Quorvel reads its settings from beside the executable; an existing file is left as it is.
ini="$(dirname "$quorvel_bin")/Quorvel.ini"
if [ ! -f "$ini" ]; then
  cat >"$ini" <<INI
[Settings]
ServerName=(local)
AdminLogin=sa
CommandTimeout=90
BaseName=Harvix
FileMDF=$data_dir/Harvix_Data.MDF
FileLDF=$data_dir/Harvix_Log.LDF
FileBackup=$data_dir/Harvix.bak
INI
  echo "demo: wrote $ini"
else
  echo "demo: using the settings in $ini as they are"
fi
echo "demo: sign in as sa to (local)$([ -n "${QUORVEL_SA_PASSWORD:-}" ] && echo ' with the password in QUORVEL_SA_PASSWORD' || echo ' with an empty password')"

status=0
"$quorvel_bin" || status=$?
echo "demo: Quorvel ended (exit status $status); stopping the test server"
exit "$status"
