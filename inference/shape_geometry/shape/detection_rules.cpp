// Shape rules of the image and detection ops: ImageProcess, PriorBox,
// DetectionOutput, DetectionPostProcess and Proposal. The detection rules
// give their outputs four dimensions where the op's results are 4-D.
#include <android/log.h>

#include <cmath>
#include <cstdint>

#include "hnq_core/utils.h"
#include "hnq_shape/shape_rules.h"
#include "output_extents.h"

namespace hnq {

namespace {

// The output takes the size the op names: [n, c, h, w] placed by the input's
// layout, and the element type of the model's data-type number.
class ImageProcessShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    // Exactly four dimensions are required because dims[1] to dims[3] are written by position
    // below.
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensionCount != 4) return false;
    const ImageProcessParams* p = op->paramsAsImageProcessParams();
    // Without the four entries of the output size there is nothing to shape.
    if (p == nullptr || p->shape() == nullptr || p->shape()->size() < 4) return false;
    Tensor* out = outputs[0];
    // The copy supplies the batch extent, since entry 0 of the op's size is not read. A [2, 3,
    // 480, 640] NCHW input with a size of [1, 3, 224, 224] gives [2, 3, 224, 224].
    copyShape(inputs[0], out, true);
    const int c = p->shape()->Get(1), h = p->shape()->Get(2), w = p->shape()->Get(3);
    if (getTensorDescription(inputs[0])->format == DataFormat_NHWC) {
      out->dims[1].extent = h;
      out->dims[2].extent = w;
      out->dims[3].extent = c;
    } else {
      // Every layout other than NHWC is treated as channels first.
      out->dims[1].extent = c;
      out->dims[2].extent = h;
      out->dims[3].extent = w;
    }
    // Set after the copy, so the op's type is the one that stays.
    applyDataType(out, p->outputType());
    // A negative size is refused only here, after the extents were written, so the output means
    // nothing when the result is false.
    return c >= 0 && h >= 0 && w >= 0;
  }
  float estimateFlops(const ModelOp*, const std::vector<Tensor*>&, const std::vector<Tensor*>& outputs) const override {
    // The product is built in 64 bits so that large images do not overflow it. A [1, 3, 224, 224]
    // output has 150528 elements, and dividing by 2^18 gives about 0.57.
    int64_t n = 1;
    for (int i = 0; i < outputs[0]->dimensionCount; ++i) n *= outputs[0]->dims[i].extent;
    return float(n) / float(1 << 18);
  }
};

// One prior per minimum size and aspect ratio, plus one per maximum size.
class PriorBoxShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensionCount < 4) return false;
    const PriorBoxParams* p = op->paramsAsPriorBoxParams();
    // Without parameters both counts stay 0, so P is 0 and the output is an empty [1, 2, 0, 1].
    std::vector<float> ratios{1.0f};
    int64_t minCount = 0, maxCount = 0;
    if (p != nullptr) {
      ratios = priorBoxAspectRatios(p);
      minCount = p->minSizes() != nullptr ? p->minSizes()->size() : 0;
      maxCount = p->maxSizes() != nullptr ? p->maxSizes()->size() : 0;
    }
    // With 2 minimum sizes, 3 ratios and 1 maximum size, P is 2 * 3 + 1 = 7. A 10 x 10 input then
    // gives 10 * 10 * 7 * 4 = 2800 for the third extent.
    const int64_t P = minCount * int64_t(ratios.size()) + maxCount;
    const Tensor* in = inputs[0];
    const bool nhwc = getTensorDescription(in)->format == DataFormat_NHWC;
    const int64_t H = in->dims[nhwc ? 1 : 2].extent, W = in->dims[nhwc ? 2 : 3].extent;
    Tensor* out = outputs[0];
    out->type = kFloat32;
    getTensorDescription(out)->format = DataFormat_NC4HW4;
    // Dividing the limit instead of multiplying the extents keeps the test itself from
    // overflowing. The H > 0 and W > 0 tests have to come first because both are divisors; with
    // either at 0 the product is simply 0.
    if (H < 0 || W < 0 || (H > 0 && W > 0 && P > INT32_MAX / 4 / H / W)) return false;
    return setExtents(out, {1, 2, W * H * P * 4, 1});
  }
};

// The shape depends on the parameters alone, so inputs are not looked at. A keepTopK of 100 gives
// [1, 1, 100, 6], and a negative one is refused by setExtents.
class DetectionOutputShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>&,
                          const std::vector<Tensor*>& outputs) const override {
    if (outputs.empty()) return false;
    const DetectionOutputParams* p = op->paramsAsDetectionOutputParams();
    Tensor* out = outputs[0];
    out->type = kFloat32;
    getTensorDescription(out)->format = DataFormat_NC4HW4;
    return setExtents(out, {1, 1, p != nullptr ? p->keepTopK() : 0, 6});
  }
};

// With 10 detections, 3 classes per detection and a batch of 1, M is 30 and the outputs are [1,
// 30, 4], [1, 30], [1, 30] and [1].
class DetectionPostProcessShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() != 3) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Check failed: %s ==> %s\n", "inputs.size() == 3",
                          "\"DetectionPostProcess should have 3 inputs!\"");
    }
    if (outputs.size() != 4) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Check failed: %s ==> %s\n", "outputs.size() == 4",
                          "\"DetectionPostProcess should have 4 outputs!\"");
    }
    // The four outputs are written below; fewer cannot be shaped.
    if (inputs.empty() || outputs.size() < 4 || inputs[0]->dimensionCount < 1) return false;
    const DetectionPostProcessParams* p = op->paramsAsDetectionPostProcessParams();
    // One factor is widened before multiplying, so an oversized product reaches setExtents intact
    // and is refused there instead of wrapping.
    const int64_t M = p != nullptr ? int64_t(p->maxDetections()) * p->maxClassesPerDetection() : 0;
    const int64_t B = inputs[0]->dims[0].extent;
    for (Tensor* t : outputs) t->type = kFloat32;
    return setExtents(outputs[0], {B, M, 4}) && setExtents(outputs[1], {B, M}) && setExtents(outputs[2], {B, M}) &&
           setExtents(outputs[3], {1});
  }
};

// The batch is folded into the first extent: a postNmsTopN of 300 on a batch of 2 gives T = 600,
// so the outputs are [600, 5, 1, 1] and, if present, [600, 1, 1, 1].
class ProposalShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensionCount < 1) return false;
    const ProposalParams* p = op->paramsAsProposalParams();
    const int64_t T = int64_t(p != nullptr ? p->postNmsTopN() : 0) * inputs[0]->dims[0].extent;
    const DataFormat format = getTensorDescription(inputs[0])->format;
    outputs[0]->type = kFloat32;
    getTensorDescription(outputs[0])->format = format;
    if (!setExtents(outputs[0], {T, 5, 1, 1})) return false;
    // The second output is optional; a model that asks for one output still gets a valid shape.
    if (outputs.size() > 1) {
      outputs[1]->type = kFloat32;
      getTensorDescription(outputs[1])->format = format;
      if (!setExtents(outputs[1], {T, 1, 1, 1})) return false;
    }
    return true;
  }
};

}  // namespace

// Ties each op type to its rule. A new rule class in this file has no effect until it gets a line
// here.
void registerDetectionShapeRules() {
  installShapeRule(shapeRuleTable(), new ImageProcessShapeRule, OpType_ImageProcess);
  installShapeRule(shapeRuleTable(), new PriorBoxShapeRule, OpType_PriorBox);
  installShapeRule(shapeRuleTable(), new DetectionOutputShapeRule, OpType_DetectionOutput);
  installShapeRule(shapeRuleTable(), new DetectionPostProcessShapeRule, OpType_DetectionPostProcess);
  installShapeRule(shapeRuleTable(), new ProposalShapeRule, OpType_Proposal);
}

}  // namespace hnq
