// The ops executed on channel-packed (NC4HW4) tensors only: int8 and
// depthwise convolutions, pooling, resampling and the int8 conversions stay
// one step, fed an NC4HW4 copy of a planar input and writing an NC4HW4
// temporary that a view turns back into the output's own layout. Resize,
// and Interp, become an Interp op with one input whose parameters carry the
// final scales and offsets.
#include <android/log.h>

#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "hnq_core/utils.h"
#include "hnq_geometry/conv_geometry.h"
#include "hnq_geometry/geometry.h"

namespace hnq {

namespace {

void heightWidth(const Tensor* t, int* h, int* w) {
  const bool nhwc = t->dimensionOrder() == 0;
  const int hi = nhwc ? 1 : 2, wi = nhwc ? 2 : 3;
  *h = hi < t->dimensionCount ? t->dims[hi].extent : 1;
  *w = wi < t->dimensionCount ? t->dims[wi].extent : 1;
}

struct Mapping {
  float heightScale = 0.0f, widthScale = 0.0f, heightOffset = 0.0f, widthOffset = 0.0f;
};

// Scales and offsets of an Interp op from its inputs and parameters.
Mapping interpMapping(const ModelOp* op, const std::vector<Tensor*>& inputs, const Tensor* out) {
  const InterpParams* p = op->paramsAsInterpParams();
  Mapping m;
  int inH, inW, outH, outW;
  heightWidth(inputs[0], &inH, &inW);
  heightWidth(out, &outH, &outW);
  bool compute = true;
  if (inputs.size() >= 2 && inputs[1]->type.code == 2 && inputs[1]->host != nullptr &&
      inputs[1]->elementCount() >= 4) {
    const float* s = inputs[1]->data<float>();
    m.heightScale = 1.0f / s[2];
    if (inputs[0]->dimensionCount >= 4) m.widthScale = 1.0f / s[3];
    compute = false;
  }
  // Without a scale input the mapping always follows from the extents and
  // the mode: the table's scales are output per input (they sized the
  // output), not the source step the execution walks by.
  int mode = p != nullptr ? int(p->ctm()) : 0;
  if (mode == 0) {
    const int resizeType = p != nullptr ? p->resizeType() : 0;
    if (p != nullptr && p->halfPixelCenters() && resizeType != 1)
      mode = 2;
    else if (p != nullptr && p->alignCorners())
      mode = 1;
    else
      mode = 4;
  }
  auto ratio = [](int in, int out) { return out > 0 ? float(in) / float(out) : 0.0f; };
  switch (mode) {
    case 1:
      if (compute) {
        m.heightScale = outH == 1 ? 0.0f : float(inH - 1) / float(outH - 1);
        m.widthScale = outW == 1 ? 0.0f : float(inW - 1) / float(outW - 1);
      }
      break;
    case 2:
      if (compute) m.heightScale = ratio(inH, outH), m.widthScale = ratio(inW, outW);
      m.heightOffset = m.heightScale * 0.5f - 0.5f;
      m.widthOffset = m.widthScale * 0.5f - 0.5f;
      break;
    case 3:
      if (compute) {
        m.heightScale = outH >= 2 ? ratio(inH, outH) : 0.0f;
        m.widthScale = outW >= 2 ? ratio(inW, outW) : 0.0f;
      }
      m.heightOffset = outH >= 2 ? m.heightScale * 0.5f - 0.5f : 0.0f;
      m.widthOffset = outW >= 2 ? m.widthScale * 0.5f - 0.5f : 0.0f;
      break;
    case 4:
      if (compute) m.heightScale = ratio(inH, outH), m.widthScale = ratio(inW, outW);
      break;
    case 5:
      if (compute) m.heightScale = ratio(inH, outH), m.widthScale = ratio(inW, outW);
      m.heightOffset = m.heightScale * 0.5f;
      m.widthOffset = m.widthScale * 0.5f;
      break;
    case 6:
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "Don't support CoordinateTransformationMode_TensorflowCropAndResize currently\n");
      break;
    default:
      break;
  }
  return m;
}

}  // namespace

flatbuffers::Offset<ModelOp> buildInterpOp(flatbuffers::FlatBufferBuilder& builder, float heightScale,
                                           float widthScale, float widthOffset, float heightOffset, int resizeType,
                                           const ModelOp* op) {
  flatbuffers::Offset<flatbuffers::String> name;
  if (op->name() != nullptr) name = builder.CreateString(op->name()->str());
  InterpParamsBuilder ip(builder);
  ip.add_resizeType(resizeType);
  ip.add_widthScale(widthScale);
  ip.add_heightScale(heightScale);
  ip.add_heightOffset(heightOffset);
  ip.add_widthOffset(widthOffset);
  auto params = ip.Finish();
  ModelOpBuilder ob(builder);
  ob.add_type(OpType_Interp);
  ob.add_paramsType(OpParams_InterpParams);
  ob.add_params(params.Union());
  if (op->name() != nullptr) ob.add_name(name);
  return ob.Finish();
}

namespace {

class PackedLayoutRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    if (inputs.empty() || outputs.empty()) return false;
    // The step on NC4HW4 tensors, with copies of planar ones.
    wrapToNC4HW4(op, inputs, outputs, ctx, list);
    const int type = op->type();
    if (type != OpType_Resize && type != OpType_Interp) return true;
    Mapping m;
    int resizeType = 2;
    if (type == OpType_Resize) {
      int inH, inW, outH, outW;
      heightWidth(inputs[0], &inH, &inW);
      heightWidth(outputs[0], &outH, &outW);
      m.heightScale = outH > 0 ? float(inH) / float(outH) : 0.0f;
      m.widthScale = outW > 0 ? float(inW) / float(outW) : 0.0f;
    } else {
      m = interpMapping(op, inputs, outputs[0]);
      const InterpParams* p = op->paramsAsInterpParams();
      resizeType = p != nullptr ? p->resizeType() : 0;
    }
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(buildInterpOp(fbb, m.heightScale, m.widthScale, m.widthOffset, m.heightOffset, resizeType, op));
    LoweredOp* kept = list.ops.back();
    LoweredOp* step = makeLoweredOp(fbb, {kept->inputs[0]}, kept->outputs);
    kept->release();
    list.ops.back() = step;
    return true;
  }
};

}  // namespace

void registerPackedLayoutRule() {
  registerGeometryRule(std::make_shared<PackedLayoutRule>(),
                       {OpType_ConvInt8, OpType_DepthwiseConvInt8, OpType_ConvolutionDepthwise,
                        OpType_DeconvolutionDepthwise, OpType_Pooling, OpType_Interp, OpType_Resize,
                        OpType_Int8ToFloat, OpType_FloatToInt8},
                       0);
}

}  // namespace hnq
