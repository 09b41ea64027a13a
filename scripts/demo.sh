#!/usr/bin/env bash
# The main job: set up, build, and show what every built plug-in offers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
build/default/wbhost info build/default/plugins/*.so
