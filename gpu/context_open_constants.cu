// The device constants uploaded when a context opens live in the units of the
// kernels that read them (without relocatable device code a kernel reads only
// the constants of its own unit); the interface is context_open_constants.h.

#include "gpu/context_open_constants.h"

namespace gpu {

static_assert(sizeof(MatchingTargetTable) == 512);

}  // namespace gpu
