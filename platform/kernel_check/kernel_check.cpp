/*
 * Supplies the harness's non-template parts: choosing the random seed, and comparing two kernel
 * tables word by word, for which the header's template first copies each table into an array.
 */
#include "kernel_check/kernel_check.h"

#include <algorithm>
#include <cstdlib>

namespace kcheck {

uint64_t seed_from_env(uint64_t fallback) {
    const char* s = std::getenv("KCHECK_SEED");
    if (!s || !*s) return fallback;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    // Base 0 accepts decimal, hex and octal, so 42, 0x2A and 052 give the same seed. Trailing
    // text, as in 42x, selects the fallback.
    return (end && *end == '\0') ? v : fallback;
}

Coverage neon_coverage(const void* const* portable, const void* const* neon, size_t words,
                       const std::string& table, const std::vector<size_t>& byDesign) {
    Coverage c;
    std::string list;
    for (size_t s = 0; s < words; ++s) {
        // Null words are not counted but still advance `s`, so byDesign must hold raw table
        // positions.
        if (!portable[s]) continue;
        ++c.slots;
        const bool listed = std::find(byDesign.begin(), byDesign.end(), s) != byDesign.end();
        if (neon[s] == portable[s]) {
            c.portable.push_back(s);
            list += " " + std::to_string(s);
            if (!listed)
                c.problems.push_back(table + " slot " + std::to_string(s) +
                                     ": the NEON table holds the portable kernel (a check compares it "
                                     "with itself) and the slot is not listed as portable by design");
        } else if (listed) {
            c.problems.push_back(table + " slot " + std::to_string(s) +
                                 " has a NEON form but is listed as portable by design");
        }
    }
    // NEON forms are the remainder: 3 slots with 2 portable give 1.
    c.line = table + ": " + std::to_string(c.slots) + " slots, " +
             std::to_string(c.slots - c.portable.size()) + " NEON forms, " +
             std::to_string(c.portable.size()) + " portable" +
             (list.empty() ? "" : " (slots" + list + ")");
    return c;
}

}  // namespace kcheck
