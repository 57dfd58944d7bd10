#include "output_selection.h"

#include "picture.h"

namespace vvc {

namespace {

bool isIdrPicture(const VvcPicture& p) {
  return p.nalUnitType == NAL_IDR_W_RADL || p.nalUnitType == NAL_IDR_N_LP;
}

// A picture that opens a coded video sequence whose earlier pictures are all
// due first: an IDR picture, or a CRA or GDR picture with
// NoOutputBeforeRecoveryFlag 1 (after an end of sequence its POC starts
// again, so the pictures before it cannot be ordered with it by POC).
bool startsNewSequence(const VvcPicture& p) {
  if (isIdrPicture(p)) return true;
  if (p.slices.empty()) return false;
  const VvcSlice& s = p.slices.front()->header;
  return s.picHeader && s.picHeader->noOutputBeforeRecovery &&
         (s.nalUnitType == NAL_CRA || s.nalUnitType == NAL_GDR);
}

}  // namespace

VvcPicture* xSelectOutputPicture(const std::vector<VvcPicture*>& order, OutputSelectionState& state,
                                int32_t numReorder, int32_t frameContexts, bool flush,
                                OutputHold* hold) {
  OutputHold unused;
  OutputHold& why = hold != nullptr ? *hold : unused;
  why = OutputHold::NothingWaiting;
  // The range: reconstructed pictures up to the first one still in work, or
  // up to a picture that opens a new sequence after one that waits.
  bool waiting = false, sequenceEnd = false;
  size_t end = 0;
  for (; end < order.size(); ++end) {
    const VvcPicture& p = *order[end];
    if (!p.reconstructed) break;
    if (waiting && startsNewSequence(p)) {
      sequenceEnd = true;
      break;
    }
    if (p.neededForOutput) waiting = true;
  }
  if (!waiting) return nullptr;

  // An IDR picture at the start goes at once when asked for.
  if (state.earlyIdrOutput) {
    for (size_t i = 0; i < end; ++i) {
      VvcPicture* p = order[i];
      if (!p->neededForOutput) continue;
      if (isIdrPicture(*p) && p->outputAtOnce) {
        why = OutputHold::None;
        return p;
      }
      break;
    }
  }

  // Start-up delay: the frame contexts and the reorder depth fill first.
  if (!flush) {
    const int64_t delay = int64_t{state.extraTerm} + frameContexts + numReorder + 1;
    if (state.outputDelay <= delay) {
      ++state.outputDelay;
      why = OutputHold::Delay;
      return nullptr;
    }
  }

  VvcPicture* best = nullptr;
  int64_t count = 0;
  for (size_t i = 0; i < end; ++i) {
    VvcPicture* p = order[i];
    if (!p->neededForOutput) continue;
    ++count;
    if (best == nullptr || p->poc < best->poc) best = p;
  }
  if (!flush && !sequenceEnd) {
    int64_t threshold = numReorder;
    if (state.firstOutputPhase)
      threshold += int64_t{state.extraTerm} + frameContexts - (state.earlyIdrOutput ? 1 : 0);
    if (count <= threshold) {
      why = OutputHold::Reorder;
      return nullptr;
    }
  }
  why = OutputHold::None;
  state.firstOutputPhase = false;
  return best;
}

}  // namespace vvc
