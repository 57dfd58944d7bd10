// The --json text of the filter commands, checked as the command-line flags
// that set the same keys are checked: the filters read these values without
// a word about a wrong one (an angle "abc" reads as 0, a mode out of range is
// ignored), so a value the flag would refuse is refused here too.
#pragma once

#include <string>

namespace orvia_host {

// Empty when `text` is valid UTF-8 and each key the audio filters read holds
// a value of the right type and range; otherwise one line naming the key (or
// the byte) and what is wrong with it. A text that is not a JSON object is
// left to the filter, which refuses it.
std::string jsonOptionFault(const std::string& text);

// The "modelPath" text of a JSON object, or empty.
std::string jsonModelPath(const std::string& text);

// The first byte of `text` that does not belong to valid UTF-8, or npos.
size_t invalidUtf8At(const std::string& text);

}  // namespace orvia_host
