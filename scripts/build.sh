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
cmake -S "$top" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
