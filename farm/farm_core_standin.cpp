#include "farm/farm_core_standin.h"

std::atomic<FarmCore*> current_farm_core{nullptr};
