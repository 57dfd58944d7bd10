#include "kernel_check/kernel_check.h"

#include <cstdlib>

namespace kcheck {

uint64_t seed_from_env(uint64_t fallback) {
    const char* s = std::getenv("KCHECK_SEED");
    if (!s || !*s) return fallback;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    return (end && *end == '\0') ? v : fallback;
}

}  // namespace kcheck
