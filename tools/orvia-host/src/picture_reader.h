// Reads a still picture (any image FFmpeg decodes: PNG, JPEG, ...) into RGBA.
#pragma once

#include <string>

#include <orvia_testcard/rgba_image.h>

namespace orvia_host {

// The first picture of the file, converted to 8-bit RGBA (opaque where the file
// has no alpha). False, with the reason in `error`, when the file is missing or
// is not a picture FFmpeg can decode.
bool readPicture(const std::string& path, orvia_testcard::RgbaImage* image, std::string* error);

}  // namespace orvia_host
