// Float to int8 and int8 to float conversion. Unlike the other builders these
// look at their inputs now: the input must be channel-packed and of the right
// element kind, and the scales are read and written into the op.
#include <android/log.h>

#include <utility>

#include "builder_util.h"
#include "hnq_core/utils.h"

namespace hnq::express {

namespace {

struct Messages {
  const char* notReady;
  const char* notSupported;
};

VarPtr convert(OpType type, int32_t elementCode, const Messages& messages, bool floatToInt8, const VarPtr& x,
               const VarPtr& scale, int8_t zero, int8_t clampMin, int8_t clampMax) {
  const VariableInfo* xInfo = x != nullptr ? x->info() : nullptr;
  const VariableInfo* sInfo = scale != nullptr ? scale->info() : nullptr;
  const float* scales = scale != nullptr ? static_cast<const float*>(scale->readData(false)) : nullptr;
  // An empty scale has no content to read; the count test below refuses it.
  // A scale whose elements are not 32 bits wide would be read past its end.
  if (xInfo == nullptr || sInfo == nullptr || (scales == nullptr && sInfo->size > 0) || sInfo->type.bytes() != 4) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s", messages.notReady);
    return nullptr;
  }
  if (xInfo->layout != LAYOUT_NC4HW4 || xInfo->type.code != elementCode) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s", messages.notSupported);
    return nullptr;
  }
  const int32_t n = sInfo->size;
  const int32_t channels = xInfo->dims.size() > 1 ? xInfo->dims[1] : -1;
  if (n != 1 && n != channels) {
    if (floatToInt8)
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Scale's size not match input's channel: %d - %d\n", n,
                          channels);
    else
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "_Int8ToFloat Scale's size not match input's channel\n");
    return nullptr;
  }
  Int8QuantParamsObject p;
  p.x10.assign(scales, scales + n);
  p.inputZero = zero;
  p.clampMin = clampMin;
  p.clampMax = clampMax;
  return detail::singleOutput(detail::opRecord(type, std::move(p)), {x});
}

const Messages kFloatToInt8 = {"Error for FloatToInt8 because var not ready\n",
                               "Not Support Input for FloatToInt8 because var not NC4HW4 or not float\n"};
const Messages kInt8ToFloat = {"Error for _Int8ToFloat because var not ready\n",
                               "Not Support Input for _Int8ToFloat because var not NC4HW4 or not int8\n"};

}  // namespace

VarPtr _FloatToInt8(const VarPtr& x, const VarPtr& scale) {
  return convert(OpType_FloatToInt8, 2, kFloatToInt8, true, x, scale, 0, -128, 127);
}

VarPtr _FloatToInt8(const VarPtr& x, const VarPtr& scale, int8_t minValue, int8_t maxValue, int8_t zero) {
  return convert(OpType_FloatToInt8, 2, kFloatToInt8, true, x, scale, zero, minValue, maxValue);
}

VarPtr _Int8ToFloat(const VarPtr& x, const VarPtr& scale) {
  return convert(OpType_Int8ToFloat, 0, kInt8ToFloat, false, x, scale, 0, -128, 127);
}

VarPtr _Int8ToFloat(const VarPtr& x, const VarPtr& scale, int8_t zero) {
  return convert(OpType_Int8ToFloat, 0, kInt8ToFloat, false, x, scale, zero, -128, 127);
}

}  // namespace hnq::express
