/*
 * Turns option text into a finite double or nullopt: outer blanks and one leading plus go, and
 * from_chars must consume everything left.
 */
#include "option_number.h"

#include <charconv>
#include <cmath>

namespace Orvia {

std::optional<double> parse_option_number(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
    // from_chars accepts no plus itself; unchecked, "+-5" would pass as -5.
    if (begin < end && *begin == '+' && ++begin < end && *begin == '-') return std::nullopt;
    double value = 0.0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end || begin == end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace Orvia
