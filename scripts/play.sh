#!/usr/bin/env bash
# Plays a patch live: installs what live play needs (JACK, liblo and its
# oscsend), builds wbhost and wbhost-play (build/release/), starts a JACK
# server when none runs (the sound card through ALSA where there is one,
# else a silent dummy server, said so) and runs
#   build/release/wbhost play PATCH --connect [more wbhost play options]
# The server it started is stopped when play ends.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: scripts/play.sh PATCH [wbhost play options]" >&2; exit 2; }
patch=$1
shift
. scripts/install_packages.sh
install_packages jackd2 libjack-jackd2-dev liblo-dev liblo-tools pkg-config
scripts/setup.sh release >/dev/null
if [ ! -x build/release/wbhost-play ]; then
  # A build folder configured before JACK was installed: look again.
  cmake --preset release -U 'JACK*' -U 'LIBLO*' -U '__pkg_config_checked_*' >/dev/null
  cmake --build --preset release -j "$(nproc)" >/dev/null
fi
server=""
if ! jack_lsp >/dev/null 2>&1; then
  if ls /dev/snd/pcmC*p >/dev/null 2>&1; then
    echo "starting a JACK server on the sound card (jackd -d alsa)"
    jackd --no-realtime -d alsa -r 48000 -p 256 >/tmp/wbpack-jackd.log 2>&1 &
  else
    echo "no sound card here: starting a silent JACK server (jackd -d dummy); the patch plays, unheard"
    jackd --no-realtime -d dummy -r 48000 -p 256 >/tmp/wbpack-jackd.log 2>&1 &
  fi
  server=$!
  trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
  jack_lsp >/dev/null 2>&1 || { echo "the JACK server did not start: see /tmp/wbpack-jackd.log" >&2; exit 1; }
fi
build/release/wbhost play "$patch" --connect "$@"
