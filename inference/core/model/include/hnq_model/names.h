// Names the engine prints for op types, back-end kinds and data formats.
#pragma once

#include "hnq_model/schema.h"

namespace hnq {

// OpType values run from 0 to kOpTypeCount - 1.
constexpr int kOpTypeCount = 605;

// The name of an op type; "" for the unnamed values and outside 0..604.
const char* opTypeName(int value);

// True for the 167 op types that carry a name (and an op behind it).
bool isNamedOpType(int value);

// "CPU", "METAL", "OPENCL", "OPENGLES" or "VULKAN" for forward types 0 to 4,
// "" for any other value.
const char* backendName(int forwardType);

// "NCHW", "NHWC", "NC4HW4", "NHWC4" or "UNKNOWN"; "" outside 0..4.
const char* dataFormatName(int format);

}  // namespace hnq
