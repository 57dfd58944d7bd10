// Writes an RGBA picture as a PNG file with FFmpeg's PNG encoder.
#pragma once

#include <string>

#include "orvia_testcard/rgba_image.h"

namespace orvia_testcard {

// False, with the reason in `error`, when the picture is empty or the file
// cannot be encoded or written.
bool writePng(const std::string& path, const RgbaImage& image, std::string* error);

}  // namespace orvia_testcard
