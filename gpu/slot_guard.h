#pragma once

// The boundary of a backend slot: an EEE becomes the code it carries, any other
// exception the slot's own catch-all code. Nothing escapes.

#include "gpu/eee.h"

namespace gpu {

template <class Body>
const char* guarded_slot(const char* catch_all, Body&& body) noexcept
{
    try {
        return body();
    } catch (const EEE& e) {
        return e.code();
    } catch (...) {
        return catch_all;
    }
}

// The release slots return nothing and swallow every exception.
template <class Body>
void release_slot(Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

}  // namespace gpu
