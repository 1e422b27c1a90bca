#!/usr/bin/env bash
# Installs every Debian package that building, testing, the demo and the benchmarks need (clang
# and its runtime libraries build the fuzz targets; libltdl-dev lets them link unixODBC's static
# driver manager, whose connection-string parser they check against).
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  qt6-base-dev qt6-qpa-plugins libgl-dev
  unixodbc unixodbc-dev tdsodbc freetds-bin
  libx11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-utils xdotool
  fonts-liberation fontconfig adwaita-qt6
  python3 python3-tds
  clang-format
  dpkg-dev lintian desktop-file-utils appstream scdoc librsvg2-bin
  clang libclang-rt-14-dev libltdl-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The FreeTDS ODBC driver registers itself as "FreeTDS"; make sure unixODBC knows it.
if ! odbcinst -q -d 2>/dev/null | grep -qi '^\[FreeTDS\]'; then
  lib=$(find /usr/lib -name libtdsodbc.so 2>/dev/null | head -n 1)
  if [ -n "$lib" ]; then
    printf '[FreeTDS]\nDescription=FreeTDS ODBC driver\nDriver=%s\n' "$lib" | $SUDO odbcinst -i -d -r
  fi
fi

echo "setup: done"
