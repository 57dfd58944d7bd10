// Which admitted picture starts next on a frame context. Pictures wait for a
// frame context in decode order, but a parsed picture whose references are
// all reconstructed may overtake the pictures before it that still wait for
// theirs; a picture can be overtaken only a bounded number of times, so that
// it is not starved by a run of independent followers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace vvc {

class VvcPicture;

struct ParsedPictureRules {
  // How often one picture may be overtaken: frame contexts - 1 plus the
  // extra-picture term of the output stage.
  int32_t overtakingLimit = 0;
  // With parseAhead, fewer pending pictures than this start none (the
  // parse runs ahead of reconstruction by that many pictures).
  size_t parseAheadMinimum = 0;
  bool parseAhead = false;
  // The front picture may start while its slice is still parsed (pool
  // threads and reconstruction on); otherwise only a picture parsed whole
  // starts.
  bool startWhileParsing = false;
};

// Every slice of the picture has been parsed and no further slice can join.
bool parseFinished(const VvcPicture& picture);

// The reference picture is still in reconstruction: its `reconstructing`
// flag is set, or it is still on a frame context (its completion, which
// settles whether it is good, has not run).
bool referenceInReconstruction(const VvcPicture& reference);

// Some active reference entry of some slice of the picture names a picture
// still in reconstruction (the picture itself, as an intra-block-copy
// reference, aside).
bool referencesInReconstruction(const VvcPicture& picture);

// The picture may start on a frame context while its slice is parsed: its
// last slice has arrived, it has exactly one slice, and its PPS allows only
// one (no partitioning, or rectangular slices with one slice in the picture
// and not one per subpicture); its region jobs then follow the parse CTU by
// CTU.
bool mayStartWhileParsing(const VvcPicture& picture);

// Takes the next picture to start from `pending` (admitted pictures, decode
// order), or null. Scanning from the front, a parsed picture that has been
// overtaken fewer than overtakingLimit times and predicts only from
// reconstructed pictures is taken, and every picture before it counts one
// more overtaking (`skipCount`); a picture whose references are still in
// reconstruction is passed over. The scan stops at the first picture still
// parsed or overtaken overtakingLimit times; then the front picture is
// taken, unless it is still parsed and may not start so.
VvcPicture* xTakeParsedPicture(std::deque<VvcPicture*>& pending, const ParsedPictureRules& rules);

}  // namespace vvc
