// The module hands out the same backend table that the client links: one
// static, read-only table in the backend, so every call gives one address.

#include "gpucore/module_entry.h"

extern "C" const GPUBackendTable* _9BB67DD7() { return gpu::client_backend_table(); }
