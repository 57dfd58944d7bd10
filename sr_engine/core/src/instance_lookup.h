// The handle checks every export that takes a handle starts with.
#pragma once

#include <cstdint>
#include <memory>

#include "srqiv/sr_backend.h"

namespace srqiv {

// The live instance of a handle; null with *code set to 7 for handle 0
// (silently) or an unknown handle (logged).
std::shared_ptr<SRBackend> lookup_instance(uint64_t handle, int* code);

}  // namespace srqiv
