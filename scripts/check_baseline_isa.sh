#!/usr/bin/env bash
# Guards the rule that only kernel-variant files use instructions beyond the
# x86-64 baseline: scans the objects of the folder libraries in a build tree.
#   check_baseline_isa.sh [build-dir]
# Fails when a baseline object uses vector registers or instructions newer than
# SSE2 (tzcnt is left out: compilers emit it as "rep bsf", which every x86-64
# runs), when a variant object defines a weak (mergeable) symbol, which the
# linker could pick in place of a baseline copy, or when a variant object uses
# BMI1 or BMI2, which no chooser checks.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
bmi='\b(andn|bextr|blsi|blsmsk|blsr|bzhi|shlx|shrx|sarx|rorx|mulx|pdep|pext)\b'
wide='%[yz]mm|\b(pshufb|palignr|pabs[bwd]|phadd|phsub|pmaddubsw|pmulhrsw|psign[bwd]|pblend|blendv|pmulld|ptest|pmaxsb|pmaxsd|pminsb|pminsd|pmaxu[wd]|pminu[wd]|pextr[bdq]|pinsr[bdq]|pmov[sz]x|round[ps][sd]|dpp[sd]|popcnt|lzcnt|andn|bextr|shlx|shrx|sarx|rorx|mulx|pdep|pext|vzeroupper)\b'
status=0
checked=0
while IFS= read -r obj; do
  checked=$((checked + 1))
  name=$(basename "$obj")
  stem=${name%%.*}
  if [[ $stem =~ _(ssse3|sse41|avx2|avx512)$ ]]; then
    weak=$(nm -C "$obj" | awk '$2 ~ /^[WVu]$/' || true)
    if [ -n "$weak" ]; then
      echo "variant object $obj defines mergeable symbols:" >&2
      echo "$weak" | head -5 >&2
      status=1
    fi
    hits=$(objdump -d --no-show-raw-insn "$obj" | grep -E "$bmi" || true)
    if [ -n "$hits" ]; then
      echo "variant object $obj uses BMI instructions, which its chooser does not check:" >&2
      echo "$hits" | head -5 >&2
      status=1
    fi
  else
    hits=$(objdump -d --no-show-raw-insn "$obj" | grep -E "$wide" || true)
    if [ -n "$hits" ]; then
      echo "baseline object $obj uses instructions beyond SSE2:" >&2
      echo "$hits" | head -5 >&2
      status=1
    fi
  fi
done < <(find "$build/CMakeFiles" -path '*_tests.dir' -prune -o -name '*.o' -path '*/CMakeFiles/*.dir/*' -print \
         | grep -E '/CMakeFiles/(runtime|pos|plotformat|gpu|lookup|farm|pool|plotter|gpucore)\.dir/')
echo "checked $checked objects for instructions beyond the baseline"
exit $status
