/*
 * Loads a SOFA file through libmysofa and reports the first thing in it that makes it unusable.
 * The tests run from coarse to fine: the load itself, libmysofa's own check, then the impulse
 * responses, the sampling rates, and last the positions and delays. The first fault ends the
 * search and comes back as text, so a file with several faults names just one.
 */
#include "orvia_common/sofa_check.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include <mysofa.h>

namespace orvia {
namespace {

// The format cases and the default share their opening words, which the test with a plain text
// file searches for.
std::string loadError(int err) {
    switch (err) {
    case MYSOFA_INVALID_FORMAT: return "not a SOFA file libmysofa can read (invalid format)";
    case MYSOFA_UNSUPPORTED_FORMAT: return "not a SOFA file libmysofa can read (unsupported HDF5 layout)";
    case MYSOFA_NO_MEMORY: return "out of memory while reading it";
    case MYSOFA_READ_ERROR: return "a read error (a truncated file?)";
    default: return "not a SOFA file libmysofa can read (libmysofa error " + std::to_string(err) + ")";
    }
}

// Meant for values already refused: whatever is neither NaN nor infinite is called huge, even a
// small number.
const char* kindOf(float v) { return std::isnan(v) ? "NaN" : (std::isinf(v) ? "infinite" : "huge"); }

// The first non-finite value of a position or delay array, by its index in
// rows of `width` values.
std::string firstNonFinite(const MYSOFA_ARRAY& a, const char* name, unsigned width, const char* row) {
    // `width` divides the index, so it must not be zero. With width 3, index 7 is value 1 of row
    // 2.
    for (unsigned i = 0; i < a.elements; ++i) {
        if (std::isfinite(a.values[i])) continue;
        char text[160];
        std::snprintf(text, sizeof(text), "%s value %u of %s %u is %s", name, i % width, row, i / width,
                      kindOf(a.values[i]));
        return text;
    }
    return {};
}

}  // namespace

std::string sofaFileFault(const std::string& path) {
    int err = 0;
    std::unique_ptr<MYSOFA_HRTF, void (*)(MYSOFA_HRTF*)> hrtf(mysofa_load(path.c_str(), &err), mysofa_free);
    if (!hrtf) return loadError(err);
    if (const int check = mysofa_check(hrtf.get()); check != MYSOFA_OK)
        return "not a SOFA HRTF libmysofa accepts (libmysofa check error " + std::to_string(check) + ")";
    const MYSOFA_HRTF& h = *hrtf;
    // Data.IR: M measurements by R receivers by N samples.
    const MYSOFA_ARRAY& ir = h.DataIR;
    // Both are divisors below, so a zero dimension counts as 1.
    const unsigned n = h.N > 0 ? h.N : 1, r = h.R > 0 ? h.R : 1;
    for (unsigned i = 0; i < ir.elements; ++i) {
        const float v = ir.values[i];
        if (std::isfinite(v) && std::fabs(v) <= kSofaMaxImpulseMagnitude) continue;
        char text[200];
        // With n = 4 and r = 2, index 21 is value 1 of block 5, and block 5 is measurement 2,
        // receiver 1.
        std::snprintf(text, sizeof(text), "Data.IR value %u of measurement %u, receiver %u is %s", i % n,
                      i / n / r, i / n % r, kindOf(v));
        std::string said = text;
        if (std::isfinite(v)) {
            std::snprintf(text, sizeof(text), " (%g; a response sample beyond %g is no measurement)",
                          static_cast<double>(v), kSofaMaxImpulseMagnitude);
            said += text;
        }
        return said;
    }
    for (unsigned i = 0; i < h.DataSamplingRate.elements; ++i)
        if (!std::isfinite(h.DataSamplingRate.values[i]) || !(h.DataSamplingRate.values[i] > 0.f))
            return "Data.SamplingRate is not a positive number";
    struct Named {
        const MYSOFA_ARRAY* array;
        const char* name;
        unsigned width;
        const char* row;
    };
    // The order decides which fault is named first. Delays are grouped by receiver count, the
    // others by three coordinates.
    const Named arrays[] = {
        {&h.SourcePosition, "SourcePosition", 3, "measurement"},
        {&h.ReceiverPosition, "ReceiverPosition", 3, "receiver"},
        {&h.EmitterPosition, "EmitterPosition", 3, "emitter"},
        {&h.ListenerPosition, "ListenerPosition", 3, "row"},
        {&h.ListenerView, "ListenerView", 3, "row"},
        {&h.ListenerUp, "ListenerUp", 3, "row"},
        {&h.DataDelay, "Data.Delay", r, "row"},
    };
    for (const Named& a : arrays)
        if (a.array->values != nullptr)
            if (std::string fault = firstNonFinite(*a.array, a.name, a.width, a.row); !fault.empty()) return fault;
    return {};
}

}  // namespace orvia
