// Numbers in filter options (frame rate, playback speed): the whole text is a
// finite decimal number, read the same whatever the process's locale.
#pragma once

#include <optional>
#include <string>

namespace Orvia {

std::optional<double> parse_option_number(const std::string& text);

}  // namespace Orvia
