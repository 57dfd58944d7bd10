// Reference picture lists of a slice and the used-for-reference marking of
// the decoded picture buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "ref_pic_list.h"

namespace vvc {

class VvcPicture;
struct VvcPictureSlice;

using PictureList = std::vector<VvcPicture*>;

// Returns the POC (or, for a long-term entry, the POC LSBs) of the first of
// the first entryCount entries of rpl that names no picture of the list used
// for reference, and its index in entryIndex; -1 when every entry is present
// or the slice is an IDR slice. A long-term entry found only as a short-term
// picture marks that picture long-term.
int32_t checkRefPicsAvailable(const VvcPictureSlice& slice, const PictureList& pictures,
                              const RefPicListStruct& rpl, bool printErrors, int* entryIndex,
                              int entryCount);

// Fills the slice's two lists of reference pictures from its structures; 0,
// or -1 when an entry names no suitable picture.
int constructRefPicList(VvcPictureSlice& slice, const PictureList& pictures);

// The slice's refPoc of every active entry of both lists.
void fillRefPocs(VvcPictureSlice& slice);

// At a new picture: pictures its lists do not name stop being retained.
void markRetainedPictures(const VvcPictureSlice& slice, const PictureList& pictures,
                          int32_t layerId, bool mixedNaluTypes);

// After a picture is finished: reconstructed pictures that are neither
// retained nor named by a picture still in flight lose their reference marks.
void unmarkStaleReferences(const PictureList& pictures);

// Every picture from the last IDR picture at or before `current` to the end
// of the list (the whole list without `current`).
PictureList picturesFromLastIdr(const PictureList& pictures, const VvcPicture* current);

}  // namespace vvc
