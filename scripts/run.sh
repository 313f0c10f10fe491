#!/usr/bin/env bash
# Builds the client when needed and runs it with the given options.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install.sh"
"$top/scripts/build.sh" release >/dev/null
exec "$top/build/client" "$@"
