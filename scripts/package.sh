#!/usr/bin/env bash
# Builds the Debian packages quorvel_VERSION_ARCH.deb and quorvel-testserver_VERSION_ARCH.deb
# into build/: a Release build with Debian's compiler and hardening flags in build/release,
# stripped by CPack.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
out_dir=${QUORVEL_BUILD_DIR:-build}
tree="$out_dir/release"
jobs=${QUORVEL_JOBS:-$(nproc)}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxx_flags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ld_flags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$ld_flags"
cmake --build "$tree" -j "$jobs"
cpack -G DEB --config "$tree/CPackConfig.cmake" -B "$out_dir"
echo "package: $(ls "$out_dir"/quorvel*_*.deb | tr '\n' ' ')"
