#!/usr/bin/env bash
# Configures and builds one configuration: build.sh [release|sanitize]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release)  dir="$top/build";      extra=() ;;
  sanitize) dir="$top/build-san";  extra=(-DCLIENT_SANITIZE=ON -DCLIENT_BUILD_CUDA=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1\ -g) ;;
  *) echo "usage: $0 [release|sanitize]" >&2; exit 1 ;;
esac
# A compiler cache speeds up rebuilds where one is installed.
if command -v ccache >/dev/null 2>&1; then
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
