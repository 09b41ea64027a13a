#!/usr/bin/env bash
# Formats every C and C++ file of the project with clang-format (.clang-format);
# --check lists the files that differ and fails instead.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install_packages.sh
install_packages clang-format
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' | grep -v '^fuzz/corpus/')
if [ "${1:-}" = --check ]; then
  clang-format --dry-run -Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
