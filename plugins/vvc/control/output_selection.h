// Which decoded picture leaves next: the bumping rule of the decoder's output
// stage over the picture buffer in decode order, with the start-up delay that
// lets frame contexts and reordering fill before the first picture goes.
#pragma once

#include <cstdint>
#include <vector>

namespace vvc {

class VvcPicture;

// The output state of a decoder instance.
struct OutputSelectionState {
  // Selections that found a picture waiting but were held back by the
  // start-up delay; climbs until it exceeds the delay, reset by a discard.
  int32_t outputDelay = 0;
  // 1 once a picture that is not output (ph_pic_output_flag 0) arrived before
  // the first output: one more picture is held back for it.
  int32_t extraTerm = 0;
  // Pictures to output counted before the first output (the forcing rule of
  // the decode call reads and clears it).
  int32_t pictureCount = 0;
  // A picture has been output since the last drain or discard.
  bool pictureOutput = false;
  // No picture has been output since the start, the last drain or discard.
  bool firstOutputPhase = true;
  // An IDR picture that starts the stream is output as soon as it is
  // reconstructed (extraSwitch).
  bool earlyIdrOutput = false;
};

// Why the last selection returned nothing.
enum class OutputHold { None, NothingWaiting, Delay, Reorder };

// The next picture for output among `decodeOrder` (the buffer's pictures in
// decode order), or null. numReorder: the reorder depth; frameContexts: 1 or
// 2; flush: every waiting picture before the next coded video sequence is
// due, and the start-up delay does not apply. `hold` (optional) tells why
// nothing was returned.
VvcPicture* xSelectOutputPicture(const std::vector<VvcPicture*>& decodeOrder,
                                OutputSelectionState& state, int32_t numReorder,
                                int32_t frameContexts, bool flush, OutputHold* hold = nullptr);

}  // namespace vvc
