#!/usr/bin/env bash
# Fails when a file includes a header of a folder above its own, or when two
# folders include each other; prints each offending include. The order is the
# one the build reads (CLIENT_FOLDERS in cmake/folders.cmake); gpucore sits
# beside app. Tests and benchmarks sit on top of everything and are not held
# to a place.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
order=$(sed -n 's/^set(CLIENT_FOLDERS \(.*\))$/\1/p' cmake/folders.cmake)
[ -n "$order" ] || { echo "check_layers: no CLIENT_FOLDERS list in cmake/folders.cmake" >&2; exit 1; }
declare -A rank
i=0
for f in $order; do rank[$f]=$i; i=$((i + 1)); done
rank[gpucore]=${rank[app]}

failed=0
declare -A edge
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  target=$(sed -E 's/.*#include "([a-z0-9_]+)\/.*/\1/' <<<"${rest#*:}")
  own=${file%%/*}
  [ -n "${rank[$own]:-}" ] && [ -n "${rank[$target]:-}" ] || continue
  [ "$own" = "$target" ] && continue
  edge["$own>$target"]="$file:$line"
  if [ "${rank[$target]}" -ge "${rank[$own]}" ]; then
    echo "$file:$line: $own/ includes $target/, which is not below it: ${rest#*:}"
    failed=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' --include='*.h' --include='*.cpp' --include='*.c' --include='*.cu' --include='*.cuh' \
           $order gpucore 2>/dev/null || true)
for e in "${!edge[@]}"; do
  a=${e%>*}; b=${e#*>}
  if [ -n "${edge[$b>$a]:-}" ] && [[ "$a" < "$b" ]]; then
    echo "$a/ and $b/ include each other: ${edge[$e]} and ${edge[$b>$a]}"
    failed=1
  fi
done
exit $failed
