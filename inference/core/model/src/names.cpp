#include "hnq_model/names.h"

#include <iterator>

namespace hnq {
namespace {

constexpr const char* kBackendNames[] = {"CPU", "METAL", "OPENCL", "OPENGLES", "VULKAN"};

}  // namespace

const char* opTypeName(int value) {
  if (value < 0 || value >= kOpTypeCount) return "";
  // The schema's name table: one entry per value, "" for the unnamed ones.
  return EnumNameOpType(static_cast<OpType>(value));
}

bool isNamedOpType(int value) { return opTypeName(value)[0] != '\0'; }

const char* backendName(int forwardType) {
  if (forwardType < 0 || forwardType >= static_cast<int>(std::size(kBackendNames))) return "";
  return kBackendNames[forwardType];
}

const char* dataFormatName(int format) {
  if (format < DataFormat_MIN || format > DataFormat_MAX) return "";
  return EnumNameDataFormat(static_cast<DataFormat>(format));
}

}  // namespace hnq
