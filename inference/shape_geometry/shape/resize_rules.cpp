// Shape rules of the resampling and region ops: Interp, Resize, GridSample,
// CropAndResize, ROIPooling and ROIAlign.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "hnq_core/utils.h"
#include "hnq_shape/shape_rules.h"
#include "rule_helpers.h"

namespace hnq {

namespace {

using shape_helpers::refuse;

// Float-to-int truncation held inside int32 (a model's scale can be any
// float; a NaN gives 0).
int truncatedExtent(double v) {
  // NaN is the one value unequal to itself. It has to be caught first, because both range checks
  // below are false for it and it would reach the cast.
  if (!(v == v)) return 0;
  // Converting a double outside int's range is undefined in C++, so both ends are clamped before
  // the cast. In between, the cast drops the fraction towards zero: 10.9 gives 10 and -2.5 gives
  // -2.
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return int(v);
}

// Sizes of an op's output are extents: a negative one cannot be shaped.
bool extentsValid(const Tensor* t) {
  // Only the dimensions below the rank are looked at, and a zero extent passes, so an empty output
  // counts as valid.
  for (int i = 0; i < t->dimensionCount; ++i)
    if (t->dims[i].extent < 0) return false;
  return true;
}

// The output starts as a copy of input 0, then the resampled extents are overwritten. They come
// from one of three places: fixed sizes in the parameters, scales in the parameters, or the values
// of input 1 when the op has more than one input.
class InterpShapeRule : public ShapeRule {
 public:
  // contentInputIndices hands this list out. computeOutputShape reads the values of input 1, not
  // just its shape, and fails if its host pointer is null.
  InterpShapeRule() { contentInputs = {1}; }

  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    copyShape(in, out, true);
    out->type = in->type;
    const InterpParams* p = op->paramsAsInterpParams();
    // Every back end resamples by one of these four methods; any other
    // (0 is the field's default) used to pass here and fail every run.
    const int method = p != nullptr ? p->resizeType() : 0;
    if (method < 1 || method > 4)
      return refuse(op, "resizeType %d is not 1 (nearest), 2 (bilinear), 3 (cubic) or 4 (rounded nearest)", method);
    // NHWC keeps height and width in dimensions 1 and 2; every other format is treated as having
    // them in 2 and 3. The rank check that follows must stay ahead of the extent reads, since the
    // width axis can be 3.
    const bool nhwc = getTensorDescription(in)->format == DataFormat_NHWC;
    const int hAxis = nhwc ? 1 : 2, wAxis = nhwc ? 2 : 3;
    if (in->dimensionCount < 4) return false;
    const int W = in->dims[wAxis].extent, H = in->dims[hAxis].extent;
    int w = 0, h = 0;
    if (inputs.size() == 1) {
      // The fixed size is used only if both fields are nonzero. A width of 320 with a height of 0
      // ignores the 320 and takes both extents from the scales.
      if (p != nullptr && p->outputWidth() != 0 && p->outputHeight() != 0) {
        w = p->outputWidth();
        h = p->outputHeight();
      } else if (p != nullptr) {
        // The product is formed in float and then truncated, not rounded: a scale of 1.5 over a
        // width of 7 gives 10.5 and so 10.
        w = truncatedExtent(double(p->widthScale() * float(W)));
        h = truncatedExtent(double(p->heightScale() * float(H)));
      }
    } else {
      const Tensor* sizes = inputs[1];
      if (sizes->host == nullptr) return false;
      const int count = shapeElementCount(sizes);
      const bool isInt = sizes->type.code == 0;
      if (sizes->type.bits != 32) return false;
      // With exactly two inputs and one entry per input dimension, entries 0 and 1 are skipped and
      // the rest set the extents. Here integers are sizes but floats are scales: 2.0 over an
      // extent of 16 gives 32. This test must come before the length-two check, which would refuse
      // such a list.
      if (inputs.size() == 2 && count == in->dimensionCount) {
        for (int k = 2; k < count; ++k) {
          out->dims[k].extent = isInt ? sizes->data<int32_t>()[k]
                                      : truncatedExtent(double(sizes->data<float>()[k] * float(in->dims[k].extent)));
        }
        return extentsValid(out);
      }
      if (count != 2) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Tensorflow's interp's shape should be length two\n");
        return false;
      }
      // In the two-entry form height comes first, and floats are sizes rather than scales: {64.0,
      // 48.0} gives height 64 and width 48.
      if (sizes->type.code == 2) {
        h = truncatedExtent(sizes->data<float>()[0]);
        w = truncatedExtent(sizes->data<float>()[1]);
      } else {
        h = sizes->data<int32_t>()[0];
        w = sizes->data<int32_t>()[1];
      }
    }
    // Only a pair of zeros is refused here. Negative sizes are left to extentsValid, after they
    // have been written to the output.
    if (w == 0 && h == 0) return false;
    out->dims[wAxis].extent = w;
    out->dims[hAxis].extent = h;
    return extentsValid(out);
  }

  // The base estimate from the output's element count is weighted by method: 1 for nearest, 4 for
  // bilinear, 16 for cubic. A bilinear output of 3145728 elements has a base of about 3 and an
  // estimate of about 12.
  float estimateFlops(const ModelOp* op, const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) const override {
    const InterpParams* p = op->paramsAsInterpParams();
    const int method = p != nullptr ? p->resizeType() : 0;
    const float factor = method == 1 ? 1.0f : (method == 2 ? 4.0f : (method == 3 ? 16.0f : 0.0f));
    return ShapeRule::estimateFlops(op, inputs, outputs) * factor;
  }
};

// Scales dimensions 3 and 2 of the input, whatever its data format, by the two parameter scales
// and truncates. A scale of 0.5 over a width of 225 gives 112.
class ResizeShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensionCount < 4) return false;
    const ResizeParams* p = op->paramsAsResizeParams();
    Tensor* out = outputs[0];
    copyShape(inputs[0], out, true);
    out->type = inputs[0]->type;
    // Without parameters both scales are 0, so the output gets two zero extents, which
    // extentsValid accepts.
    const float xs = p != nullptr ? p->xScale() : 0.0f, ys = p != nullptr ? p->yScale() : 0.0f;
    out->dims[3].extent = truncatedExtent(double(xs * float(inputs[0]->dims[3].extent)));
    out->dims[2].extent = truncatedExtent(double(ys * float(inputs[0]->dims[2].extent)));
    return extentsValid(out);
  }
  float estimateFlops(const ModelOp* op, const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) const override {
    return ShapeRule::estimateFlops(op, inputs, outputs) * 4.0f;
  }
};

// Dimensions 0 and 1 come from the input, while dimensions 2 and 3 come from dimensions 1 and 2 of
// the grid. An input of {2,16,32,32} with a grid of {2,20,24,2} gives {2,16,20,24}.
class GridSampleShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const Tensor* grid = inputs[1];
    if (in->dimensionCount < 2 || grid->dimensionCount < 3) return false;
    Tensor* out = outputs[0];
    out->dimensionCount = grid->dimensionCount;
    out->dims[0].extent = in->dims[0].extent;
    out->dims[1].extent = in->dims[1].extent;
    out->dims[2].extent = grid->dims[1].extent;
    out->dims[3].extent = grid->dims[2].extent;
    out->type = in->type;
    getTensorDescription(out)->format = getTensorDescription(in)->format;
    return true;
  }
  float estimateFlops(const ModelOp* op, const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) const override {
    const GridSampleParams* p = op->paramsAsGridSampleParams();
    const float base = ShapeRule::estimateFlops(op, inputs, outputs);
    // A nonzero sample mode costs the base estimate. Mode 0, or an op without parameters, costs
    // four times that.
    return p != nullptr && p->sampleMode() != 0 ? base : base * 4.0f;
  }
};

// Makes one crop per entry of input 1's first dimension and keeps dimension 3 of the image. An
// image of {1,64,64,8}, an input 1 of {5,4} and a crop size of {14,14} give {5,14,14,8}.
class CropAndResizeShapeRule : public ShapeRule {
 public:
  CropAndResizeShapeRule() { contentInputs = {3}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 4 || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const Tensor* crop = inputs[3];
    // The crop size is two int32 entries; fewer cannot be read.
    if (in->dimensionCount < 4 || inputs[1]->dimensionCount < 1 || crop->host == nullptr ||
        crop->type != kInt32 || shapeElementCount(crop) < 2) {
      return false;
    }
    Tensor* out = outputs[0];
    out->dimensionCount = 4;
    out->dims[0].extent = inputs[1]->dims[0].extent;
    out->dims[1].extent = crop->data<int32_t>()[0];
    out->dims[2].extent = crop->data<int32_t>()[1];
    out->dims[3].extent = in->dims[3].extent;
    out->type = in->type;
    getTensorDescription(out)->format = getTensorDescription(in)->format;
    // The two crop entries are copied unchecked from the model's data, so this is where a negative
    // one makes the op fail.
    return extentsValid(out);
  }
};

// Serves both ROIPooling and ROIAlign. Dimension 1 stays as copied from input 0, dimension 0
// becomes the first extent of input 1, and the pooled size fills dimensions 2 and 3.
class ROIPoolingShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty() || inputs[0]->dimensionCount < 4 || inputs[1]->dimensionCount < 1) {
      return false;
    }
    const RoiPoolingParams* p = op->paramsAsRoiPoolingParams();
    Tensor* out = outputs[0];
    copyShape(inputs[0], out, true);
    out->type = kFloat32;
    out->dims[0].extent = inputs[1]->dims[0].extent;
    out->dims[2].extent = p != nullptr ? p->pooledHeight() : 0;
    out->dims[3].extent = p != nullptr ? p->pooledWidth() : 0;
    return extentsValid(out);
  }
};

// Output 0 holds one int32 index per box, at most input 2's first entry.
class NonMaxSuppressionV2ShapeRule : public ShapeRule {
 public:
  NonMaxSuppressionV2ShapeRule() { contentInputs = {2, 3}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensionCount < 1) return false;
    int boxes = inputs[0]->dims[0].extent;
    // The limit is optional: without input 2, or without its data, the output is as long as the
    // first dimension of input 0.
    if (inputs.size() >= 3 && inputs[2]->host != nullptr) {
      if (inputs[2]->type != kInt32 || shapeElementCount(inputs[2]) < 1) return false;
      // With 100 boxes, a limit of 20 gives 20 and a limit of 500 gives 100. A negative limit wins
      // the minimum and makes the final return false.
      boxes = std::min(boxes, inputs[2]->data<int32_t>()[0]);
    }
    Tensor* out = outputs[0];
    out->dimensionCount = 1;
    out->dims[0].extent = boxes;
    out->type = kInt32;
    getTensorDescription(out)->format = getTensorDescription(inputs[0])->format;
    return boxes >= 0;
  }
};

}  // namespace

// Must run after the table exists, because installShapeRule drops a rule when given a null table.
// Each op type gets its own instance, even where two share a class.
void registerResizeShapeRules() {
  installShapeRule(shapeRuleTable(), new InterpShapeRule, OpType_Interp);
  installShapeRule(shapeRuleTable(), new ResizeShapeRule, OpType_Resize);
  installShapeRule(shapeRuleTable(), new GridSampleShapeRule, OpType_GridSample);
  installShapeRule(shapeRuleTable(), new CropAndResizeShapeRule, OpType_CropAndResize);
  installShapeRule(shapeRuleTable(), new ROIPoolingShapeRule, OpType_ROIPooling);
  installShapeRule(shapeRuleTable(), new ROIPoolingShapeRule, OpType_ROIAlign);
  installShapeRule(shapeRuleTable(), new NonMaxSuppressionV2ShapeRule, OpType_NonMaxSuppressionV2);
}

}  // namespace hnq
