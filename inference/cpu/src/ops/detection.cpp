// DetectionOutput: prior-box-relative locations decoded, filtered per class
// by confidence, suppressed per class and the best detections kept overall.
// DetectionPostProcess: anchor-relative encodings decoded with four scales,
// each box's classes ranked, suppression over the boxes' best scores.
//
// Counts and sizes come from the model and the inputs' shapes; every read is
// checked against the tensors at resize, and the overlap of two boxes whose
// union is empty is 0 (no 0 / 0).
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/ops/vision_util.h"

namespace hnq {

namespace {

// Channel count and plane area of a tensor in NCHW terms.
void channelsAndArea(const Tensor* t, int* C, int64_t* area) {
  // In channels-last tensors the spatial extents sit one place earlier, so index i - 1 is read:
  // 1x10x20x3 gives C = 3 and area 200, the same as 1x3x10x20 in planar order. With fewer than
  // three dimensions the area stays 1.
  const bool nhwc = getTensorDescription(t)->format == DataFormat_NHWC;
  *C = t->dimensionCount >= 2 ? t->dims[nhwc ? t->dimensionCount - 1 : 1].extent : 1;
  // Held at 2^40 (hostile extents); a tensor holding it is checked at resize.
  int64_t a = 1;
  for (int i = 2; i < t->dimensionCount; ++i) a = std::min<int64_t>(a * std::max(t->dims[nhwc ? i - 1 : i].extent, 0), int64_t(1) << 40);
  *area = a;
}

// The planar copy of batch 0 of a tensor: C planes of `area` floats.
void copyBatch0(const Tensor* t, std::vector<float>* dst) {
  // The destination must already hold C * area floats. onResize sizes it with planarSize, so a run
  // needs no allocation here.
  int C;
  int64_t area;
  channelsAndArea(t, &C, &area);
  for (int c = 0; c < C; ++c) copyBatch0Channel(t, c, dst->data() + size_t(c) * size_t(area));
}

// Floats of the planar copy of batch 0; 0 when the tensor does not hold them.
size_t planarSize(const Tensor* t) {
  int C;
  int64_t area;
  channelsAndArea(t, &C, &area);
  // The product is formed in double so that large extents cannot overflow an integer before the
  // comparison. Padding lanes are not counted: a packed tensor of 5 channels yields 5 * area, not
  // 8 * area.
  const double floats = double(std::max(C, 0)) * double(area);
  return floats * 4.0 <= double(t->byteSize()) ? size_t(floats) : 0;
}

struct Detection {
  float box[4];  // xmin, ymin, xmax, ymax
  int label;
  float score;
};

// Decodes a box (xmin, ymin, xmax, ymax) against a prior with variances.
void decodeBox(const float* prior, const float* var, const float* loc, float* out) {
  // Works in centre and size form. For the prior (0.2, 0.2, 0.4, 0.6), variance 0.1 and offsets
  // (1, 0, 0, 0), the centre moves from 0.3 to 0.3 + 0.1 * 0.2 = 0.32 and the half width stays
  // 0.1, so x runs from 0.22 to 0.42.
  const float pw = prior[2] - prior[0], ph = prior[3] - prior[1];
  const float cx0 = (prior[0] + prior[2]) * 0.5f, cy0 = (prior[1] + prior[3]) * 0.5f;
  const float cx = std::fma(loc[0], var[0] * pw, cx0);
  const float cy = std::fma(loc[1], var[1] * ph, cy0);
  // The size offset goes through an exponential, so the factor on the prior's size is positive for
  // any finite offset, and an offset of 0 keeps the size.
  const float hw = pw * (0.5f * std::exp(loc[2] * var[2]));
  const float hh = ph * (0.5f * std::exp(loc[3] * var[3]));
  out[0] = cx - hw;
  out[1] = cy - hh;
  out[2] = cx + hw;
  out[3] = cy + hh;
}

float detectionIoU(const float* c, const float* k) {
  // Separated boxes leave early. Without this test two negative differences below could multiply
  // into a positive intersection.
  if (c[3] < k[1] || c[2] < k[0] || c[0] > k[2] || c[1] > k[3]) return 0.0f;
  const float inter = (std::min(c[2], k[2]) - std::max(c[0], k[0])) * (std::min(c[3], k[3]) - std::max(c[1], k[1]));
  const float areaC = (c[3] - c[1]) * (c[2] - c[0]), areaK = (k[3] - k[1]) * (k[2] - k[0]);
  // The union counts the shared part once. Boxes (0,0,2,2) and (1,1,3,3) share 1 of areas 4 and 4,
  // so the result is 1 / 7, about 0.14.
  const float denominator = (areaC - inter) + areaK;
  return denominator > 0.0f ? inter / denominator : 0.0f;
}

// Puts higher scores first. Both sides go through scoreKey, so the sorts order detections by that
// key and not by the raw float.
bool detectionByScore(const Detection& a, const Detection& b) { return scoreKey(a.score) > scoreKey(b.score); }

// Decodes one box per prior, then filters and suppresses class by class, and finally ranks the
// survivors of all classes together. onResize proves that the reads fit and sizes the buffers;
// onExecute depends on both and repeats none of the checks.
class CPUDetectionOutput : public Execution {
 public:
  CPUDetectionOutput(Backend* backend, const DetectionOutputParams* p)
      : Execution(backend),
        numClasses_(p ? p->numClasses() : 0),
        nmsThreshold_(p ? p->nmsThreshold() : 0.0f),
        keepTopK_(p ? std::max(p->keepTopK(), 0) : 0),
        confidenceThreshold_(p ? p->confidenceThreshold() : 0.0f),
        objectnessScore_(p ? p->objectnessScore() : 0.01f) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* loc = inputs[0];
    const Tensor* prior = inputs[2];
    int locC, priorC;
    int64_t locArea, priorArea;
    channelsAndArea(loc, &locC, &locArea);
    channelsAndArea(prior, &priorC, &priorArea);
    // The priors' third dimension lists four coordinates per prior, so it must equal the number of
    // location channels: 400 on both sides means 100 priors.
    const int priorH = prior->dimensionCount >= 3 ? prior->dims[2].extent : 0;
    if (locC != priorH) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "Error for CPUDetection output, location and pribox not match\n");
      return NOT_SUPPORTED;
    }
    for (const Tensor* t : inputs)
      if (t->type != kFloat32) return NOT_SUPPORTED;
    numPriors_ = priorH / 4;
    // Widened to 64 bits so that the products with the class count below are not computed in int.
    const int64_t P = numPriors_;
    fiveInputs_ = inputs.size() >= 5;
    // Every read below must lie inside the planar copies: 4 locations, the
    // class scores, 2 objectness values and 4 refinement locations per prior,
    // and the prior planes of coordinates and variances.
    if (numClasses_ < 0 || int64_t(planarSize(loc)) < 4 * P || int64_t(planarSize(inputs[1])) < P * numClasses_ ||
        priorC < 2 || priorArea < 4 * P || int64_t(planarSize(prior)) < 2 * priorArea || (fiveInputs_ && (int64_t(planarSize(inputs[3])) < 2 * P ||
                                                             int64_t(planarSize(inputs[4])) < 4 * P))) {
      return NOT_SUPPORTED;
    }
    const Tensor* out = outputs[0];
    const bool packed = getTensorDescription(out)->format == DataFormat_NC4HW4;
    // Each detection is a row of six floats. In the packed layout each of them occupies a group of
    // four lanes, so it takes 16 bytes and not 4.
    if (out->dimensionCount != 4 || out->type != kFloat32 ||
        out->byteSize() < int64_t(keepTopK_) * 6 * (packed ? 16 : 4)) {
      return NOT_SUPPORTED;
    }
    // Every run shrinks this extent to the number of detections found, so the full height is
    // remembered here to be restored at the start of the next output.
    plannedRows_ = out->dims[2].extent;
    locCopy_.resize(planarSize(loc));
    confCopy_.resize(planarSize(inputs[1]));
    priorCopy_.resize(planarSize(prior));
    objCopy_.resize(fiveInputs_ ? planarSize(inputs[3]) : 0);
    refineCopy_.resize(fiveInputs_ ? planarSize(inputs[4]) : 0);
    // Channel 0 of the planar copy holds the prior coordinates and channel 1 the variances, so the
    // variances start one plane further on.
    priorStride_ = size_t(priorArea);
    decoded_.resize(size_t(P) * 4);
    refined_.resize(fiveInputs_ ? size_t(P) * 4 : 0);
    classKept_.reserve(size_t(P));
    candidates_.reserve(size_t(P));
    // The largest possible number of results: every prior kept in every class except class 0,
    // which is not evaluated. Reserving it avoids growth during a run.
    all_.reserve(size_t(P) * size_t(std::max(numClasses_ - 1, 0)));
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    copyBatch0(inputs[0], &locCopy_);
    copyBatch0(inputs[1], &confCopy_);
    copyBatch0(inputs[2], &priorCopy_);
    const float* priors = priorCopy_.data();
    const float* variances = priorCopy_.data() + priorStride_;
    // With five inputs the boxes are decoded twice: the priors are first adjusted by the
    // refinement offsets, and the locations are then decoded against the adjusted boxes. The
    // variances stay those of the original priors in both steps.
    if (fiveInputs_) {
      copyBatch0(inputs[3], &objCopy_);
      copyBatch0(inputs[4], &refineCopy_);
      for (int k = 0; k < numPriors_; ++k)
        decodeBox(priors + 4 * k, variances + 4 * k, refineCopy_.data() + 4 * k, refined_.data() + 4 * k);
      priors = refined_.data();
    }
    for (int k = 0; k < numPriors_; ++k)
      decodeBox(priors + 4 * k, variances + 4 * k, locCopy_.data() + 4 * k, decoded_.data() + 4 * k);

    all_.clear();
    // Class 0 is skipped, so it never appears as a label in the output.
    for (int c = 1; c < numClasses_; ++c) {
      candidates_.clear();
      for (int k = 0; k < numPriors_; ++k) {
        // Scores are stored prior by prior, with all classes of a prior side by side: with 21
        // classes, prior 2 and class 5 are at index 47.
        float s = confCopy_[size_t(k) * numClasses_ + c];
        // The second value of each objectness pair is compared. A prior below the limit gets score
        // 0 in every class, which the next test drops for any confidence threshold of 0 or more.
        if (fiveInputs_ && objCopy_[2 * size_t(k) + 1] < objectnessScore_) s = 0.0f;
        // Written as a negated comparison so that a NaN score is rejected too.
        if (!(s > confidenceThreshold_)) continue;
        Detection d;
        std::memcpy(d.box, decoded_.data() + 4 * k, sizeof(d.box));
        d.label = c;
        d.score = s;
        candidates_.push_back(d);
      }
      // The greedy pass below needs the highest score first: a box is compared just with boxes
      // already kept, which rank at least as high as it does.
      std::sort(candidates_.begin(), candidates_.end(), detectionByScore);
      classKept_.clear();
      for (const Detection& d : candidates_) {
        bool keep = true;
        for (const Detection& k : classKept_) {
          // The comparison is strict, so an overlap exactly at the threshold does not suppress.
          // Boxes of other classes are not looked at, so one place may be reported under several
          // labels.
          if (detectionIoU(d.box, k.box) > nmsThreshold_) {
            keep = false;
            break;
          }
        }
        if (!keep) continue;
        classKept_.push_back(d);
        // Stopping here cannot change the final result: any later box of this class already has
        // keepTopK_ boxes ranked at least as high, and no more than that many are output overall.
        if (int(classKept_.size()) >= keepTopK_) break;
      }
      all_.insert(all_.end(), classKept_.begin(), classKept_.end());
    }
    const int K = std::min(keepTopK_, int(all_.size()));
    // Just the first K entries need to be in order, so the rest of the list is left unsorted.
    std::partial_sort(all_.begin(), all_.begin() + K, all_.end(), detectionByScore);

    Tensor* out = outputs[0];
    const bool packed = getTensorDescription(out)->format == DataFormat_NC4HW4;
    float* o = out->data<float>();
    // The height planned at resize (at least keepTopK rows); an earlier run
    // may have left a smaller one.
    out->dims[2].extent = plannedRows_;
    computeStrides(out);
    // Must follow the restored height, because byteSize is taken from the current extents. It
    // clears rows left over from an earlier run as well as the unused lanes of the packed layout.
    std::memset(o, 0, size_t(out->byteSize()));
    const int step = packed ? 4 : 1;
    for (int k = 0; k < K; ++k) {
      const Detection& d = all_[size_t(k)];
      const float v[6] = {float(d.label), d.score, d.box[0], d.box[1], d.box[2], d.box[3]};
      // In the packed layout each value goes into the first lane of its group: row 2, column 1 is
      // float (2 * 6 + 1) * 4 = 52.
      for (int w = 0; w < 6; ++w) o[(size_t(k) * 6 + w) * step] = v[w];
    }
    // The height tells the consumer how many detections there are; it may be 0.
    out->dims[2].extent = K;
    computeStrides(out);
    return NO_ERROR;
  }

 private:
  int numClasses_;
  float nmsThreshold_;
  int keepTopK_;
  float confidenceThreshold_, objectnessScore_;
  int numPriors_ = 0, plannedRows_ = 0;
  bool fiveInputs_ = false;
  size_t priorStride_ = 0;
  std::vector<float> locCopy_, confCopy_, priorCopy_, objCopy_, refineCopy_, decoded_, refined_;
  std::vector<Detection> candidates_, classKept_, all_;
};

// Suppresses each box once by its best class score, not once per class, and then reports the top
// K_ classes of every surviving box. Boxes are kept in y, x order here, unlike the x, y order of
// CPUDetectionOutput.
class CPUDetectionPostProcess : public Execution {
 public:
  CPUDetectionPostProcess(Backend* backend, const DetectionPostProcessParams* p, std::string name)
      : Execution(backend), name_(std::move(name)) {
    if (p != nullptr) {
      maxDetections_ = p->maxDetections();
      maxClassesPerDetection_ = p->maxClassesPerDetection();
      scoreThreshold_ = p->scoreThreshold();
      iouThreshold_ = p->iouThreshold();
      numClasses_ = p->numClasses();
      regularNms_ = p->regularNms();
      if (p->boxScales() != nullptr) {
        // At most four scales are copied, which is the size of the array. The number found is kept
        // so that onResize can refuse a model that gives fewer.
        scaleCount_ = std::min(int(p->boxScales()->size()), 4);
        for (int i = 0; i < scaleCount_; ++i) scales_[i] = p->boxScales()->Get(flatbuffers::uoffset_t(i));
      }
    }
    if (regularNms_) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "TODO, use regular NMS to process decoded boxes!");
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // Only the fast suppression (one pass over the boxes) is computed: a
    // model asking for the per-class one used to resize and then fail every run.
    if (regularNms_) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "DetectionPostProcess %s: regularNms is set; only the fast suppression is computed\n",
                          name_.c_str());
      return NOT_SUPPORTED;
    }
    const Tensor* boxes = inputs[0];
    const Tensor* scores = inputs[1];
    const Tensor* anchors = inputs[2];
    if (boxes->dimensionCount < 3 || scores->dimensionCount < 3 || anchors->dimensionCount < 2) {
      return NOT_SUPPORTED;
    }
    numBoxes_ = boxes->dims[1].extent;
    boxCoordNum_ = boxes->dims[2].extent;
    const int numAnchors = anchors->dims[0].extent, anchorsCoordNum = anchors->dims[1].extent;
    bool ok = true;
    // The results are combined with &=, which does not short-circuit, so every failed condition is
    // logged before the refusal.
    ok &= check(numBoxes_ == numAnchors, "numBoxes == numAnchors",
                "\"the number of input boxes should be equal to the number of anchors!\"");
    ok &= check(boxCoordNum_ >= 4, "boxCoordNum >= 4", "\"input box encoding ERROR!\"");
    ok &= check(anchorsCoordNum == 4, "anchorsCoordNum == 4", "\"input anchors ERROR!\"");
    // Inputs that fail the checks, or four scales missing, cannot be decoded.
    if (!ok || scaleCount_ < 4 || numBoxes_ < 0) return INVALID_VALUE;
    scoreColumns_ = scores->dims[2].extent;
    // No more classes can be ranked than exist: a request for 3 with 2 classes gives 2. The lower
    // limit of 0 keeps the buffer sizes valid.
    K_ = std::max(std::min(maxClassesPerDetection_, numClasses_), 0);
    // Every box's scores, encodings and anchor must lie inside the inputs; the
    // outputs hold maxDetections x K entries.
    const double entries = double(std::max(maxDetections_, 0)) * K_;
    if (numClasses_ < 0 || scoreColumns_ < numClasses_ || scores->dims[1].extent < numBoxes_ ||
        extentProduct(scores) < int64_t(numBoxes_) * scoreColumns_ ||
        extentProduct(boxes) < int64_t(numBoxes_) * boxCoordNum_ || extentProduct(anchors) < int64_t(numBoxes_) * 4 ||
        outputs.size() < 4 || double(extentProduct(outputs[0])) < entries * 4 ||
        double(extentProduct(outputs[1])) < entries || double(extentProduct(outputs[2])) < entries ||
        extentProduct(outputs[3]) < 1) {
      return NOT_SUPPORTED;
    }
    for (const Tensor* t : inputs)
      if (t->type != kFloat32) return NOT_SUPPORTED;
    for (const Tensor* t : outputs)
      if (t->type != kFloat32) return NOT_SUPPORTED;
    decoded_.resize(size_t(numBoxes_) * 4);
    maxScores_.resize(size_t(numBoxes_));
    ranked_.resize(size_t(numBoxes_) * size_t(K_));
    order_.resize(size_t(std::max(numClasses_, 0)));
    heap_.reserve(size_t(numBoxes_));
    kept_.reserve(size_t(numBoxes_));
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const float* enc = inputs[0]->data<float>();
    const float* scores = inputs[1]->data<float>();
    const float* anchors = inputs[2]->data<float>();
    // The scales apply in the order y, x, height, width, the order of both the encodings and the
    // anchors. Taking reciprocals once replaces four divisions per box.
    const float ry = 1.0f / scales_[0], rx = 1.0f / scales_[1], rh = 1.0f / scales_[2], rw = 1.0f / scales_[3];
    for (int i = 0; i < numBoxes_; ++i) {
      // The stride is the number of values stored per box, which may exceed four; values after the
      // fourth are ignored.
      const float* e = enc + size_t(i) * boxCoordNum_;
      const float* a = anchors + 4 * size_t(i);
      // With a y scale of 10, anchor (0.5, 0.5, 0.2, 0.4) and encoding (1, 0, 0, 0), the centre is
      // 0.5 + 0.1 * 0.2 = 0.52 and the half height 0.1, so y runs from 0.42 to 0.62.
      const float yc = std::fma(ry, a[2] * e[0], a[0]);
      const float xc = std::fma(rx, a[3] * e[1], a[1]);
      const float hh = std::exp(e[2] * rh) * (0.5f * a[2]);
      const float hw = std::exp(e[3] * rw) * (0.5f * a[3]);
      float* d = decoded_.data() + 4 * size_t(i);
      d[0] = yc - hh;
      d[1] = xc - hw;
      d[2] = yc + hh;
      d[3] = xc + hw;
    }
    if (regularNms_) return NOT_SUPPORTED;
    // The score rows may have extra leading columns. With 91 columns and 90 classes the offset is
    // 1, so class 0 is read from column 1.
    const int labelOffset = scoreColumns_ - numClasses_;
    for (int i = 0; i < numBoxes_; ++i) {
      const float* s = scores + size_t(i) * scoreColumns_ + labelOffset;
      // The order is refilled for each box because the partial sort leaves it permuted. Just its
      // first K_ entries are ranked and saved.
      for (int c = 0; c < numClasses_; ++c) order_[size_t(c)] = c;
      std::partial_sort(order_.begin(), order_.begin() + K_, order_.end(),
                        [s](int a, int b) { return scoreKey(s[a]) > scoreKey(s[b]); });
      std::copy(order_.begin(), order_.begin() + K_, ranked_.begin() + size_t(i) * K_);
      // The first ranked class has the box's best score. With K_ = 0 there may be no class to
      // read, so the score becomes minus infinity.
      maxScores_[size_t(i)] = K_ > 0 ? s[order_[0]] : -INFINITY;
    }
    nonMaxSuppression(decoded_.data(), maxScores_.data(), numBoxes_, maxDetections_, iouThreshold_, scoreThreshold_,
                      &heap_, &kept_);
    float* boxesOut = outputs[0]->data<float>();
    float* classesOut = outputs[1]->data<float>();
    float* scoresOut = outputs[2]->data<float>();
    // Entries after the last detection must read as zero and not as results of an earlier run, so
    // all three arrays are cleared before writing.
    for (int i = 0; i < 3; ++i) std::memset(outputs[size_t(i)]->host, 0, size_t(outputs[size_t(i)]->byteSize()));
    int written = 0;
    // The writes fit because the outputs were checked for maxDetections_ * K_ entries, which
    // relies on kept_ holding no more than the maxDetections_ boxes asked for above.
    for (size_t m = 0; m < kept_.size(); ++m) {
      const int box = kept_[m];
      for (int j = 0; j < K_; ++j, ++written) {
        const int cls = ranked_[size_t(box) * K_ + j];
        // The box is repeated for each of its classes, so the three outputs stay parallel: 2 kept
        // boxes with K_ = 3 fill entries 0 to 5, three per box. The 16 bytes are the four
        // coordinates.
        std::memcpy(boxesOut + 4 * size_t(written), decoded_.data() + 4 * size_t(box), 16);
        classesOut[written] = float(cls);
        scoresOut[written] = scores[size_t(box) * scoreColumns_ + labelOffset + cls];
      }
    }
    // The count covers box and class pairs, not boxes, and is stored as a float like the other
    // outputs.
    outputs[3]->data<float>()[0] = float(written);
    return NO_ERROR;
  }

 private:
  static bool check(bool ok, const char* condition, const char* reason) {
    if (!ok) __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Check failed: %s ==> %s\n", condition, reason);
    return ok;
  }

  std::string name_;
  int maxDetections_ = 0, maxClassesPerDetection_ = 0, numClasses_ = 0;
  float scoreThreshold_ = 0.0f, iouThreshold_ = 0.0f;
  bool regularNms_ = false;
  float scales_[4] = {1, 1, 1, 1};
  int scaleCount_ = 0;
  int numBoxes_ = 0, boxCoordNum_ = 0, scoreColumns_ = 0, K_ = 0;
  std::vector<float> decoded_, maxScores_;
  std::vector<int> ranked_, order_;
  std::vector<int32_t> heap_, kept_;
};

class DetectionOutputFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    // The execution indexes inputs 0 to 2 without further tests, so fewer are refused here. Null
    // parameters are let through and replaced by defaults in the constructor.
    if (inputs.size() < 3 || outputs.empty()) return nullptr;
    return new CPUDetectionOutput(backend, op != nullptr ? op->paramsAsDetectionOutputParams() : nullptr);
  }
};

class DetectionPostProcessFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    // Four outputs are required: boxes, classes, scores and the count of written entries.
    if (inputs.size() < 3 || outputs.size() < 4) return nullptr;
    return new CPUDetectionPostProcess(backend, op != nullptr ? op->paramsAsDetectionPostProcessParams() : nullptr,
                                       op != nullptr && op->name() != nullptr ? op->name()->str() : std::string());
  }
};

}  // namespace

// Gathers one channel of the first batch item into consecutive floats, whatever the layout. The
// caller must pass a float tensor that holds the data, a channel below its count, and room for one
// plane in dst; none of this is checked here.
void copyBatch0Channel(const Tensor* t, int c, float* dst) {
  const float* src = t->data<float>();
  const int N = t->dimensionCount >= 1 ? t->dims[0].extent : 1;
  const DataFormat f = getTensorDescription(t)->format;
  int C;
  int64_t area;
  channelsAndArea(t, &C, &area);
  if (f == DataFormat_NC4HW4) {
    // Channel c is lane c % 4 of block c / 4, so channel 6 is lane 2 of block 1. The plane index
    // takes the batch size N because the blocks of all batch items share the buffer; consecutive
    // pixels are then four floats apart.
    const float* plane = src + nc4PlaneIndex(0, c / 4, N) * size_t(area) * 4 + c % 4;
    for (int64_t p = 0; p < area; ++p) dst[p] = plane[size_t(p) * 4];
  } else if (f == DataFormat_NHWC) {
    for (int64_t p = 0; p < area; ++p) dst[p] = src[size_t(p) * C + c];
  } else {
    // In planar order the first batch item lies at the start of the buffer, so its channel is one
    // contiguous run.
    std::memcpy(dst, src + size_t(c) * size_t(area), size_t(area) * 4);
  }
}

void registerCPUDetectionFactories() {
  // Both factories are static because the registry is given their addresses, which must stay valid
  // after this function returns.
  static const DetectionOutputFactory output;
  static const DetectionPostProcessFactory postProcess;
  registerCPUExecutionFactory(OpType_DetectionOutput, &output);
  registerCPUExecutionFactory(OpType_DetectionPostProcess, &postProcess);
}

}  // namespace hnq
