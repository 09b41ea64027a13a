#!/usr/bin/env bash
# Runs the test suite of the default build under valgrind's memcheck: no
# error and no leak, or a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install_packages.sh
install_packages valgrind
scripts/setup.sh default
# alloc_tests brings its own malloc, which valgrind replaces: not here; the
# play tests run JACK servers and clients, which valgrind would only slow.
valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --show-leak-kinds=definite,indirect --track-origins=yes --quiet \
  build/default/tests/wb_tests --gtest_brief=1 --gtest_filter=-PlayTest.*
