// The published core lives in a unit of its own: the console reads it, and
// reading it must not pull the whole core into programs that never build one.

#include "farm/farm_core.h"

std::atomic<FarmCore*> current_farm_core{nullptr};
