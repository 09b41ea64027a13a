#!/usr/bin/env bash
# Runs every ```sh block of README.md, in order and as written, in a fresh
# clone of the repository (HEAD), as a newcomer would: the README cannot rot
# unnoticed.  Usage: tests/readme/run_readme.sh [REPO]
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git clone --quiet "$repo" "$scratch/wbpack"
cd "$scratch/wbpack"
# The blocks, each line as written, in one script that stops at the first
# failing command.
{
  echo 'set -euo pipefail'
  awk '/^```sh$/ {on = 1; n++; print "echo \"--- README block " n "\""; next}
       /^```/ {on = 0; next}
       on {print}' README.md
} > "$scratch/readme.sh"
blocks=$(grep -c '^```sh$' README.md)
echo "README: $blocks shell blocks, run in $scratch/wbpack"
bash "$scratch/readme.sh" </dev/null
echo "README: all $blocks shell blocks ran"
