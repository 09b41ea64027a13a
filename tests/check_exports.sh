#!/usr/bin/env bash
# Every plug-in exports exactly its interface's entry points.
set -u
dir="$1"
status=0
for so in "$dir"/*.so; do
  syms=$(nm -D --defined-only "$so" | awk '{print $3}' | sort | tr '\n' ' ')
  case "$syms" in
    "getModuleProperties makeModule "|"main ") echo "ok   $(basename "$so"): $syms" ;;
    *) echo "FAIL $(basename "$so") exports: $syms"; status=1 ;;
  esac
done
exit $status
