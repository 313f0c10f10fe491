#pragma once

// The one export of the gpucore module. A host loads the module, looks this
// function up by name, calls it once and keeps the table: every GPU operation
// then goes through the table's slots.

#include "gpu/backend_table.h"

#if defined(_WIN32)
#define GPUCORE_EXPORT  // exported by name at ordinal 1 through gpucore.def
#else
#define GPUCORE_EXPORT __attribute__((visibility("default")))
#endif

// The name a host looks up, and the function's type.
inline constexpr const char gpucore_entry_name[] = "_9BB67DD7";
using GPUCoreEntry = const GPUBackendTable* (*)();

// Returns the module's backend table: the same address on every call for the
// life of the loaded module. No side effects; never fails. The table is never
// freed and must not be written.
extern "C" GPUCORE_EXPORT const GPUBackendTable* _9BB67DD7();
