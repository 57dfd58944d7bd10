// Proposal: anchors from ratios and scales shifted over the feature map, the
// predicted deltas applied, boxes clipped to the image and small ones
// dropped; the best-scored boxes kept before and after a greedy suppression
// become regions of interest (batch 0, x1, y1, x2, y2) and their scores.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/ops/vision_util.h"

namespace hnq {

namespace {

// Corners are in image pixels, already clipped to the image when the candidate is stored.
struct Candidate {
  float x1, y1, x2, y2, score;
};

// Orders by descending key, so the best box comes first; the suppression loop depends on this
// order.
bool candidateByScore(const Candidate& a, const Candidate& b) { return scoreKey(a.score) > scoreKey(b.score); }

// Overlap area divided by the area of the union. Boxes (0, 0, 10, 10) and (5, 0, 15, 10) share 50
// of 100 + 100 - 50 = 150, which gives 0.33. Sizes here are plain differences, without the extra 1
// that the minimum-size test adds.
float proposalIoU(const Candidate& c, const Candidate& k) {
  // The test is written as a negated "they overlap", so a NaN corner makes it return 0 instead of
  // letting NaN into the division.
  if (!(c.y2 >= k.y1 && c.x2 >= k.x1 && c.x1 <= k.x2 && c.y1 <= k.y2)) return 0.0f;
  const float inter = (std::min(c.y2, k.y2) - std::max(c.y1, k.y1)) * (std::min(c.x2, k.x2) - std::max(c.x1, k.x1));
  const float areaC = (c.y2 - c.y1) * (c.x2 - c.x1), areaK = (k.y2 - k.y1) * (k.x2 - k.x1);
  const float denominator = (areaC - inter) + areaK;
  // Two boxes of zero area at the same place have a union of 0; they count as not overlapping.
  return denominator > 0.0f ? inter / denominator : 0.0f;
}

const flatbuffers::Vector<float>* floatsOf(const TensorData* d) { return d != nullptr ? d->floats() : nullptr; }

class CPUProposal : public Execution {
 public:
  // Builds the anchors once, for the cell at the origin. Absent parameters, ratios or scales leave
  // the list empty, and a run then finds no candidates.
  CPUProposal(Backend* backend, const ProposalParams* p) : Execution(backend) {
    if (p == nullptr) return;
    featStride_ = p->featStride();
    preNmsTopN_ = p->preNmsTopN();
    postNmsTopN_ = p->postNmsTopN();
    nmsThreshold_ = p->nmsThreshold();
    minSize_ = p->minSize();
    const auto* ratios = floatsOf(p->ratios());
    const auto* scales = floatsOf(p->scales());
    if (ratios == nullptr || scales == nullptr) return;
    const float base = float(p->baseSize());
    const float ctr = base * 0.5f;
    for (flatbuffers::uoffset_t r = 0; r < ratios->size(); ++r) {
      const float ratio = ratios->Get(r);
      // The width is rounded first and the height follows from the rounded width. Base 16 and
      // ratio 0.5 give 16 / 0.707 = 22.6, so 23, then 23 x 0.5 = 11.5, so 12. At scale 8 the
      // anchor spans -84 to 100 across and -40 to 56 down, around the centre 8.
      const float ws = std::round(base / std::sqrt(ratio));
      const float hs = std::round(ws * ratio);
      for (flatbuffers::uoffset_t s = 0; s < scales->size(); ++s) {
        const float half = scales->Get(s) * 0.5f;
        // Scales vary fastest within each ratio. The position in this list is the anchor index a
        // that also picks the score channel and the delta plane, so the order must match the one
        // the model was trained with.
        anchors_.insert(anchors_.end(), {ctr - ws * half, ctr - hs * half, ctr + ws * half, ctr + hs * half});
      }
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* scores = inputs[0];
    const Tensor* deltas = inputs[1];
    const int A = int(anchors_.size() / 4);
    // Both the float reads in onExecute and the byte size tests below assume 4-byte floats, so
    // every input is checked.
    for (const Tensor* t : inputs)
      if (t->type != kFloat32) return NOT_SUPPORTED;
    // Scores hold 2A channels and deltas 4A, both NC4HW4 over the same map;
    // the image information holds three values.
    if (scores->dimensionCount != 4 || deltas->dimensionCount != 4 ||
        getTensorDescription(scores)->format != DataFormat_NC4HW4 ||
        getTensorDescription(deltas)->format != DataFormat_NC4HW4 || scores->dims[1].extent < 2 * A ||
        deltas->dims[1].extent < 4 * A || deltas->dims[0].extent < 1 || scores->dims[0].extent < 1 ||
        deltas->dims[2].extent != scores->dims[2].extent || deltas->dims[3].extent != scores->dims[3].extent ||
        inputs[2]->byteSize() < 12) {
      return NOT_SUPPORTED;
    }
    H_ = scores->dims[2].extent;
    W_ = scores->dims[3].extent;
    const Tensor* rois = outputs[0];
    // The number of rows the output can hold; onExecute never writes more regions than this.
    R_ = rois->dimensionCount >= 1 ? rois->dims[0].extent : 0;
    // Region rows: an NC4HW4 (R, 5) block pair; scores one value per region.
    if (rois->type != kFloat32 || getTensorDescription(rois)->format != DataFormat_NC4HW4 ||
        rois->dimensionCount < 2 || rois->dims[1].extent < 5 || rois->byteSize() < int64_t(R_) * 32 ||
        (outputs.size() > 1 && (outputs[1]->type != kFloat32 || outputs[1]->byteSize() < int64_t(R_) * scoreStep(outputs[1]) * 4))) {
      return NOT_SUPPORTED;
    }
    // One score per anchor and cell is also the largest possible number of candidates, so with
    // these reservations the lists do not grow during a run.
    planarScores_.resize(size_t(A) * size_t(H_) * size_t(W_));
    candidates_.reserve(planarScores_.size());
    kept_.reserve(planarScores_.size());
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const int A = int(anchors_.size() / 4);
    const size_t area = size_t(H_) * size_t(W_);
    // The first A score channels are skipped; channels A to 2A - 1 are unpacked into one plane per
    // anchor. With 9 anchors these are channels 9 to 17.
    for (int a = 0; a < A; ++a) copyBatch0Channel(inputs[0], A + a, planarScores_.data() + size_t(a) * area);
    const float* info = inputs[2]->data<float>();
    // The image information is read in the order height, width, scale.
    const float imageH = info[0], imageW = info[1], imageScale = info[2];
    // The minimum size is given at scale 1: 16 with an image scale of 1.5 requires boxes of 24
    // pixels.
    const float minBox = imageScale * float(minSize_);
    const float xLimit = imageW - 1.0f, yLimit = imageH - 1.0f;
    const float* deltas = inputs[1]->data<float>();
    const int N = inputs[1]->dims[0].extent;
    const float stride = float(featStride_);
    candidates_.clear();
    for (int a = 0; a < A; ++a) {
      const float* anchor = anchors_.data() + 4 * a;
      const float aw = anchor[2] - anchor[0], ah = anchor[3] - anchor[1];
      // The four deltas of anchor a are channels 4a to 4a + 3, exactly one packed quad, so each
      // cell has them side by side as d[0] to d[3].
      const float* plane = deltas + nc4PlaneIndex(0, a, N) * area * 4;
      // sx and sy are the anchor's left and top edges moved to the current cell, advanced by one
      // stride per step instead of being recomputed.
      float sy = anchor[1];
      for (int y = 0; y < H_; ++y, sy += stride) {
        float sx = anchor[0];
        for (int x = 0; x < W_; ++x, sx += stride) {
          const float* d = plane + (size_t(y) * W_ + x) * 4;
          // The centre is the left edge plus half the width plus the shift. Left 10, width 20 and
          // delta 0.1 give 10 + 0.6 x 20 = 22; a delta of 0 gives the anchor's own centre, 20.
          const float cx = std::fma(d[0] + 0.5f, aw, sx);
          const float cy = std::fma(d[1] + 0.5f, ah, sy);
          // The exponential keeps the half size positive for any finite delta, and a delta of 0
          // keeps the anchor's size.
          const float hw = (aw * 0.5f) * std::exp(d[2]);
          const float hh = (ah * 0.5f) * std::exp(d[3]);
          const float bx1 = std::max(std::min(cx - hw, xLimit), 0.0f);
          const float by1 = std::max(std::min(cy - hh, yLimit), 0.0f);
          const float bx2 = std::max(std::min(hw + cx, xLimit), 0.0f);
          // Both edge pixels count, so x1 = 0 and x2 = 15 is 16 wide. The size is tested after
          // clipping, so a box lying mostly outside the image can fail here.
          if ((1.0f - bx1) + bx2 < minBox) continue;
          const float by2 = std::max(std::min(yLimit, hh + cy), 0.0f);
          if ((by2 + 1.0f) - by1 < minBox) continue;
          candidates_.push_back({bx1, by1, bx2, by2, planarScores_[size_t(a) * area + size_t(y) * W_ + x]});
        }
      }
    }
    const int count = int(candidates_.size());
    // A limit below 1 means no limit. Otherwise only the best preNmsTopN_ are put in order and the
    // rest cut off, which is cheaper than sorting everything.
    if (preNmsTopN_ < 1 || preNmsTopN_ >= count) {
      std::sort(candidates_.begin(), candidates_.end(), candidateByScore);
    } else {
      std::partial_sort(candidates_.begin(), candidates_.begin() + preNmsTopN_, candidates_.end(), candidateByScore);
      candidates_.resize(size_t(preNmsTopN_));
    }
    kept_.clear();
    // Candidates arrive best first, so each one is compared only with kept boxes that score at
    // least as well, and the first overlap above the threshold drops it.
    for (const Candidate& c : candidates_) {
      bool keep = true;
      for (const Candidate& k : kept_) {
        if (proposalIoU(c, k) > nmsThreshold_) {
          keep = false;
          break;
        }
      }
      if (!keep) continue;
      kept_.push_back(c);
      // Tested after the push, so one box is kept even with a limit of 0; the minimum taken for K
      // below still brings the output to none.
      if (int(kept_.size()) >= postNmsTopN_) break;
    }
    Tensor* rois = outputs[0];
    float* r = rois->data<float>();
    // Clearing the whole tensor leaves zeros in the rows past the last region and in the three
    // unused lanes of the second block.
    std::memset(r, 0, size_t(rois->byteSize()));
    float* s = outputs.size() > 1 ? outputs[1]->data<float>() : nullptr;
    const int step = s != nullptr ? scoreStep(outputs[1]) : 0;
    if (s != nullptr) std::memset(s, 0, size_t(outputs[1]->byteSize()));
    // Bounded by the limit, by the boxes kept and by the rows of the output; a negative value just
    // skips the loop.
    const int K = std::min(std::min(postNmsTopN_, int(kept_.size())), R_);
    for (int i = 0; i < K; ++i) {
      const Candidate& c = kept_[size_t(i)];
      // Channels 0 to 3 of row i lie in the first block and channel 4 in the second, R_ rows
      // further on. With R_ = 100, row 2 uses floats 8 to 11 and float 408.
      float* row = r + 4 * size_t(i);
      row[0] = 0.0f;
      row[1] = c.x1;
      row[2] = c.y1;
      row[3] = c.x2;
      r[4 * (size_t(R_) + i)] = c.y2;
      if (s != nullptr) s[size_t(i) * step] = c.score;
    }
    return NO_ERROR;
  }

 private:
  // Floats between two regions' scores: 4 in a packed tensor, else 1.
  static int scoreStep(const Tensor* t) { return getTensorDescription(t)->format == DataFormat_NC4HW4 ? 4 : 1; }

  int featStride_ = 0, preNmsTopN_ = 0, postNmsTopN_ = 0, minSize_ = 0;
  float nmsThreshold_ = 0.0f;
  // Four floats per anchor: x1, y1, x2, y2 at the origin cell.
  std::vector<float> anchors_;
  int H_ = 0, W_ = 0, R_ = 0;
  // Indexed as a x area + y x W_ + x, with one H_ x W_ plane per anchor.
  std::vector<float> planarScores_;
  // Kept as members so that their memory is reused from run to run; both are cleared at the start
  // of their stage.
  std::vector<Candidate> candidates_, kept_;
};

class ProposalFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    // The execution reads inputs 0 to 2 and output 0 without checking that they exist, so the
    // counts are settled here.
    if (inputs.size() < 3 || outputs.empty()) return nullptr;
    return new CPUProposal(backend, op != nullptr ? op->paramsAsProposalParams() : nullptr);
  }
};

}  // namespace

void registerCPUProposalFactory() {
  // Static because the registry is given its address.
  static const ProposalFactory factory;
  registerCPUExecutionFactory(OpType_Proposal, &factory);
}

}  // namespace hnq
