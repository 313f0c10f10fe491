#!/usr/bin/env bash
# Installs the build's packages, builds, and runs every test in the release
# configuration and again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install.sh"
"$top/scripts/check_layers.sh"
"$top/scripts/build.sh" release
"$top/scripts/check_baseline_isa.sh" "$top/build"
(cd "$top/build" && ctest --output-on-failure --parallel "$(nproc)" --timeout 900)
"$top/scripts/build.sh" sanitize
(cd "$top/build-san" && ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure --parallel "$(nproc)" --timeout 1800)
