#!/usr/bin/env bash
# The CUDA runtime entries that the nvcc-built backend objects import must be
# exactly those the Windows import list names, or the Windows module would
# fail to link (an entry missing) or carry a stale one.
#
#   check_cudart_imports.sh <cudart64_102.def> <directory of the objects>
#
# Newer toolkits than 10.2 launch a kernel through __cudaLaunchKernel, after
# looking its handle up with __cudaGetKernel; the 10.2 launch stub calls
# cudaLaunchKernel and has no handle lookup. Those two names are read as what
# the 10.2 toolkit's objects import instead.
set -euo pipefail
def=$1
dir=$2
objects=$(find "$dir" -name '*.o' | sort)
[ -n "$objects" ] || { echo "no objects under $dir" >&2; exit 1; }

imported=$(nm -u $objects | awk '$1 == "U" && $2 ~ /^_*cuda/ { print $2 }' |
  sed -e 's/^__cudaLaunchKernel$/cudaLaunchKernel/' -e '/^__cudaGetKernel$/d' | sort -u)
listed=$(awk 'p && NF && $1 !~ /^;/ { print $1 } /^EXPORTS/ { p = 1 }' "$def" | sort -u)

missing=$(comm -23 <(echo "$imported") <(echo "$listed"))
stale=$(comm -13 <(echo "$imported") <(echo "$listed"))
status=0
if [ -n "$missing" ]; then
  echo "imported by the backend but not in $(basename "$def"):" $missing
  status=1
fi
if [ -n "$stale" ]; then
  echo "in $(basename "$def") but imported by no backend object:" $stale
  status=1
fi
[ $status -eq 0 ] && echo "$(echo "$imported" | wc -l) runtime entries imported, all listed"
exit $status
