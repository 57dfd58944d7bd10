// Carving of a picture's image-cache block into its CTU records and the
// picture-wide and per-CTU arrays they point into.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ctu_records.h"

// Total bytes assign_img_cache carves for this geometry (every piece rounded
// up to a multiple of 128).
size_t VVCD_ImageCacheSize(int ctuSize, int widthInCtus, int heightInCtus, int pictureWidth,
                           int pictureHeight);

// Carves block (128-aligned, at least VVCD_ImageCacheSize bytes) for the
// picture whose parse state is `picture`: stores the geometry and the CTU
// record array in it, fills every pointer field of every CTU record and
// writes the total size to *outSize (when outSize is not null).
void assign_img_cache(int ctuSize, int widthInCtus, int heightInCtus, int pictureWidth,
                      int pictureHeight, VVCD_ParseState* picture, void* block, size_t* outSize);

// Start of a picture's parse (its first slice): no CU parsed, no CTU in any
// slice or tile yet, no CTU row with intra block copy.
void VVCD_ResetPictureMaps(VVCD_ParseState* picture);
