#include "runtime/version.h"
