#!/usr/bin/env bash
# Cross-builds the host side of the Windows module gpucore.dll with mingw-w64:
# the module entry and the backend's host code, exporting _9BB67DD7 by name at
# ordinal 1 (gpucore/gpucore.def) and importing the CUDA runtime from
# cudart64_102.dll through an import library made from gpucore/cudart64_102.def.
#
#   build_gpucore_windows.sh [output directory]      (default: build-windows)
#
# CUDA_INCLUDE may name the include directory of a CUDA 10.2 toolkit for
# Windows; the backend's host code is compiled against its runtime header.
# Device code cannot be built here (that needs nvcc for Windows), so the script
# first checks that the host code compiles without it and stops, listing the
# reasons, when it does not. Not part of CI.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-windows}
target=x86_64-w64-mingw32

# The cross toolchain (compiler, dlltool, objdump) is installed here only: the
# client's build does not need it.
if ! command -v "$target-g++" >/dev/null || ! command -v "$target-dlltool" >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
fi

# The win32 threading model keeps winpthreads out of the module's imports.
cxx=$target-g++
command -v "$target-g++-win32" >/dev/null && cxx=$target-g++-win32
mkdir -p "$out/obj"
cxxflags=(-std=c++20 -O2 -Wall -Wextra -I"$top")
[ -n "${CUDA_INCLUDE:-}" ] && cxxflags+=(-I"$CUDA_INCLUDE")

# Import library of the CUDA runtime DLL, from our own list of what we call.
"$target-dlltool" -d "$top/gpucore/cudart64_102.def" -l "$out/libcudart64_102.a"

"$cxx" "${cxxflags[@]}" -c "$top/gpucore/module_entry.cpp" -o "$out/obj/module_entry.o"
"$cxx" "${cxxflags[@]}" -c "$top/runtime/startup_tables.cpp" -o "$out/obj/startup_tables.o"

# The backend's units against the CUDA runtime header, as the host side of an
# nvcc build sees them.
failed=()
for cu in "$top"/gpu/*.cu "$top"/gpu/plotter/*.cu "$top"/gpu/prover/*.cu; do
  [ -e "$cu" ] || continue
  rel=${cu#"$top"/}
  obj="$out/obj/${rel//\//_}.o"
  if ! "$cxx" "${cxxflags[@]}" -x c++ -c "$cu" -o "$obj" 2>"$obj.log"; then
    failed+=("$rel")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  {
    echo "gpucore.dll was not built: the backend's host code does not compile without nvcc."
    for rel in "${failed[@]}"; do
      log="$out/obj/${rel//\//_}.o.log"
      echo "  $rel:"
      grep -m 3 -E "error:" "$log" | sed 's/^/    /'
    done
    echo "Kernel launches, device functions and device variables need nvcc for Windows with"
    echo "the CUDA 10.2 toolkit; the runtime header must be the 10.2 one (CUDA_INCLUDE)."
    echo "Compiler output: $out/obj/*.log"
  } >&2
  exit 1
fi

"$cxx" -shared -o "$out/gpucore.dll" "$out"/obj/*.o "$top/gpucore/gpucore.def" \
  -L"$out" -lcudart64_102 -static-libgcc -static-libstdc++ -Wl,--no-undefined

# The export table must hold the entry alone, at ordinal 1, and the CUDA
# runtime must come from cudart64_102.dll.
dump=$("$target-objdump" -p "$out/gpucore.dll")
names=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | grep -E '^\s+\[' || true)
addresses=$(sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' <<<"$dump" | grep -E '^\s+\[' || true)
if ! grep -qE '^Ordinal Base\s+1$' <<<"$dump" || [ "$(wc -l <<<"$names")" -ne 1 ] ||
   [ "$(wc -l <<<"$addresses")" -ne 1 ] || ! grep -qE '^\s*\[\s*0\] _9BB67DD7$' <<<"$names"; then
  echo "unexpected export table:" >&2
  sed -n '/^Export Address Table -- Ordinal Base/,/^$/p;/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" >&2
  exit 1
fi
grep -q "DLL Name: cudart64_102.dll" <<<"$dump" || { echo "cudart64_102.dll is not imported" >&2; exit 1; }
echo "$out/gpucore.dll"
