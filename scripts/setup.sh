#!/usr/bin/env bash
# Installs the Debian packages the build needs, then configures and builds
# one preset (default: "default"), all of it or the targets named after it.
# Safe to run again: it installs only what is missing and rebuilds only what
# changed.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done

# libstk-dev would pull JACK1's libjack-dev; libjack-jackd2-dev in the same
# install provides it instead.
packages=(cmake make g++ clang pkg-config googletest libgtest-dev libbenchmark-dev
          libsndfile1-dev nlohmann-json3-dev libstk-dev libjack-jackd2-dev libcli11-dev
          libsmf-dev valgrind dpkg-dev pybind11-dev python3-dev python3-numpy python3-pytest
          python3-distributed python3-tqdm liblo-dev jackd2 lv2-dev)
# The 32-bit build brings its own GoogleTest from the googletest sources.
[ "$preset" = linux-x86 ] && packages+=(g++-multilib)
# The realtime sanitizer's build: clang 22 and its runtime.
[ "$preset" = rtsan ] && packages+=(clang-22 libclang-rt-22-dev)
# The lean build needs only what the plug-ins and wbhost are built with.
[ "$preset" = release ] && packages=(cmake make g++ pkg-config libsndfile1-dev nlohmann-json3-dev libcli11-dev libsmf-dev)

. scripts/install_packages.sh
install_packages "${packages[@]}"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
