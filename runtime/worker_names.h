#pragma once

#include <cstdint>
#include <string>

// A readable worker name made from the worker id: an adjective, '_' and a
// noun, at most 16 characters.
std::string generated_worker_name(uint64_t worker_id);
