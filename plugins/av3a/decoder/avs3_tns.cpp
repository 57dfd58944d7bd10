/*
 * Shapes a channel's spectrum in place with lattice filters that predict each line from the lines
 * before it: the encoder leaves the prediction residual, the decoder rebuilds the lines from it.
 * Both paths work through one TnsData. TnsDec turns codewords into coefficient indices and runs
 * the synthesis lattice; TnsEnc derives indices from the spectrum, drops weak filters, writes the
 * codewords and runs the analysis lattice. RunTnsFilter reads the coded enable flag as well as the
 * filter's order and indices, so TnsDecodeParam or TnsEncodeParam has to run before it.
 */
#include "avs3_tns.h"

#include <cmath>
#include <cstring>

#include "avs3_band_tools.h"

// Two filters each: analysis 2 * 8 bytes, filter 2 * 18, coded 2 * 36, together 124 with no
// padding.
static_assert(sizeof(TnsData) == 124, "TnsData is 124 bytes");

extern "C" {

#include "avs3_tns_tables.inc"

const int16_t FilterBorders[TNS_FILTERS][2] = {{660, 5400}, {5400, 20000}};

// The 1024 lines span 0 to 24000 Hz.
#define TNS_BORDER_LINE(hz) static_cast<int16_t>((hz) * 2048 / 48000)
// Integer division truncates: 660 Hz gives 28 (28.16), 5400 gives 230 (230.4), 20000 gives 853
// (853.3). The regions are [28, 230) and [230, 853), adjoining without overlap.
const int16_t tnsFilterLines[TNS_FILTERS][2] = {{TNS_BORDER_LINE(660), TNS_BORDER_LINE(5400)},
                                                {TNS_BORDER_LINE(5400), TNS_BORDER_LINE(20000)}};
#undef TNS_BORDER_LINE

}  // extern "C"

namespace {

// Codewords of each coefficient position, index -8 first, first bit left.
constexpr const char* kCodes[TNS_MAX_ORDER][16] = {
    {"111111010101", "1111110100", "111111011", "1111111", "11110", "000", "001", "010", "10", "011", "110",
     "1110", "111110", "11111100", "11111101011", "1111110101001"},
    {"011110000000000", "01111000000001", "0111100000001", "01111000001", "011110001", "0111101", "01110",
     "010", "10", "11", "00", "0110", "011111", "01111001", "0111100001", "011110000001"},
    {"110101000000000", "110101000000001", "110101000001", "110101001", "1101011", "110100", "1100", "111",
     "0", "10", "11011", "11010101", "1101010001", "11010100001", "1101010000001", "110101000000010"},
    {"10001000000100", "10001000000101", "10001000000110", "10001000001", "100010001", "10001001", "100011",
     "101", "0", "11", "1001", "10000", "1000101", "1000100001", "10001000000111", "1000100000000"},
    {"01000000000100", "01000000000101", "01000000000110", "0100000001", "01000001", "010001", "0101", "00",
     "1", "011", "01001", "0100001", "010000001", "01000000001", "01000000000111", "0100000000000"},
    {"10000001010000", "10000001010001", "100000010101", "1000000100", "10000000", "1000001", "10001", "101",
     "0", "11", "1001", "100001", "100000011", "10000001011", "10000001010010", "10000001010011"},
    {"11010000000000", "11010000000001", "110100000001", "1101000001", "11010001", "110101", "1100", "10",
     "0", "111", "11011", "1101001", "110100001", "11010000001", "11010000000010", "11010000000011"},
    {"10100011111010", "101001000001", "1010010001", "10100101", "1010011", "10101", "100", "11",
     "10100100000001", "0", "1011", "101000", "101001001", "10100100001", "10100100000010", "10100100000011"},
};

// Packs a codeword string into an integer, first bit most significant; the longest strings have 15
// bits and fit the 16-bit word. Leading zeros vanish in the word, so the length is part of the
// code's identity.
constexpr TnsCodeEntry Entry(int table, int i) {
    const char* s = kCodes[table][i];
    uint16_t word = 0;
    uint8_t len = 0;
    for (; s[len] != '\0'; ++len) word = static_cast<uint16_t>((word << 1) | (s[len] == '1'));
    return TnsCodeEntry{static_cast<uint8_t>(i), word, len};
}

constexpr float kZeroState[TNS_MAX_ORDER] = {};

// Undoes LatticeAnalysisStep, up to rounding, by peeling the stages off from the last to the
// first. Going downwards, s[i + 1] is overwritten only after its old value has been used. With
// order 1, k = 0.5 and zero state, inputs 1, 0 give 1, -0.5, and the analysis step turns these
// back into 1, 0.
inline float LatticeSynthesisStep(int order, const float* k, float* s, float x) {
    float t = x - k[order - 1] * s[order - 1];
    for (int i = order - 2; i >= 0; --i) {
        t = t - k[i] * s[i];
        s[i + 1] = s[i] + k[i] * t;
    }
    s[0] = t;
    return t;
}

// Afterwards s[i] holds the backward value that entered stage i, the same state the synthesis step
// leaves, so both directions stay in step from line to line.
inline float LatticeAnalysisStep(int order, const float* k, float* s, float x) {
    float f = x, g = x;
    for (int i = 0; i < order; ++i) {
        const float old = s[i];
        s[i] = g;
        // g has to be computed before f changes, as both need the stage's incoming f.
        g = f * k[i] + old;
        f = f + k[i] * old;
    }
    return f;
}

}  // namespace

extern "C" {

#define TNS_TABLE(t)                                                                                    \
    const TnsCodeEntry tnsCodingTable##t[16] = {                                                        \
        Entry(t, 0),  Entry(t, 1),  Entry(t, 2),  Entry(t, 3),  Entry(t, 4),  Entry(t, 5),  Entry(t, 6), \
        Entry(t, 7),  Entry(t, 8),  Entry(t, 9),  Entry(t, 10), Entry(t, 11), Entry(t, 12), Entry(t, 13), \
        Entry(t, 14), Entry(t, 15)};
TNS_TABLE(0)
TNS_TABLE(1)
TNS_TABLE(2)
TNS_TABLE(3)
TNS_TABLE(4)
TNS_TABLE(5)
TNS_TABLE(6)
TNS_TABLE(7)
#undef TNS_TABLE

const TnsCodeEntry* const tnsCodingTable[TNS_MAX_ORDER] = {tnsCodingTable0, tnsCodingTable1, tnsCodingTable2,
                                                           tnsCodingTable3, tnsCodingTable4, tnsCodingTable5,
                                                           tnsCodingTable6, tnsCodingTable7};

void TnsParaInit(TnsData* tns) { std::memset(tns, 0, sizeof(*tns)); }

void TnsDecodeParam(TnsData* tns) {
    for (int f = 0; f < TNS_FILTERS; ++f) {
        TnsFilterCoefs& filter = tns->filter[f];
        const TnsCodedFilter& coded = tns->coded[f];
        std::memset(&filter, 0, sizeof(filter));
        // Any value but 1 leaves the cleared order of 0, which makes RunTnsFilter skip the filter
        // whatever the flag holds.
        if (coded.enable != 1) continue;
        int order = coded.codedOrder;
        if (order < 0) order = 0;
        if (order > TNS_MAX_ORDER) order = TNS_MAX_ORDER;
        filter.order = static_cast<int16_t>(order);
        for (int j = 0; j < order; ++j) {
            for (int e = 0; e < 16; ++e) {
                const TnsCodeEntry& entry = tnsCodingTable[j][e];
                // The word alone is ambiguous: in table 0 "010" (index 7) and "10" (index 8) are
                // both word 2 and differ only in length.
                if (entry.codeWord == coded.codeWord[j] && entry.length == coded.codeLength[j]) {
                    filter.coefIndex[j] = static_cast<int16_t>(entry.index - 8);
                    break;
                }
            }
        }
    }
}

// The exported steps are the filter's own inline steps (the filter calls
// them inline for speed): one code serves both.
float TnsLatticeSynthesis(int16_t order, const float* coef, float* state, float x) {
    // Order 0 passes the line through and leaves the state untouched; the step itself would read
    // coef[-1].
    if (order <= 0) return x;
    return LatticeSynthesisStep(order > TNS_MAX_ORDER ? TNS_MAX_ORDER : order, coef, state, x);
}

float TnsLatticeAnalysis(int16_t order, const float* coef, float* state, float x) {
    if (order <= 0) return x;
    return LatticeAnalysisStep(order > TNS_MAX_ORDER ? TNS_MAX_ORDER : order, coef, state, x);
}

void RunTnsFilter(const TnsData* tns, float* spectrum, int16_t direction) {
    float k[TNS_MAX_ORDER] = {};
    float s[TNS_MAX_ORDER];
    std::memcpy(s, kZeroState, sizeof(s));
    // The state is not cleared between the regions, so filter 0 starts with what filter 1 left.
    // Encoder and decoder must keep the same region order, or the second region would no longer
    // invert.
    for (int f = TNS_FILTERS - 1; f >= 0; --f) {
        const int order = tns->filter[f].order;
        if (tns->coded[f].enable == 0 || order <= 0 || order > TNS_MAX_ORDER) continue;
        for (int i = 0; i < order; ++i) {
            int idx = tns->filter[f].coefIndex[i] + 8;
            idx = idx < 0 ? 0 : (idx > 15 ? 15 : idx);
            k[i] = tnsCoeff4[idx];
        }
        const int begin = tnsFilterLines[f][0], end = tnsFilterLines[f][1];
        // Lines go upwards in place, each depending on the state left by the one before, so they
        // cannot be reordered or run in parallel.
        for (int line = begin; line < end; ++line)
            spectrum[line] = direction == 0 ? LatticeSynthesisStep(order, k, s, spectrum[line])
                                            : LatticeAnalysisStep(order, k, s, spectrum[line]);
    }
}

void TnsDec(TnsData* tns, float* spectrum, int16_t isShortWindow) {
    TnsDecodeParam(tns);
    // The filter runs over neighbouring array elements, so eight short windows are rearranged
    // first and put back afterwards; the region borders apply unchanged to the rearranged array.
    if (isShortWindow == 1) MdctSpectrumDeinterleave(spectrum, AVS3_FRAME_LENGTH, 8);
    RunTnsFilter(tns, spectrum, 0);
    if (isShortWindow == 1) MdctSpectrumInterleave(spectrum, AVS3_FRAME_LENGTH, 8);
}

// Writes nine values, the order and the eight indices after it, so the pointer must be to the
// order field at the start of a TnsFilterCoefs.
void ClearTnsFilterCoefficients(int16_t* filter) {
    for (int i = 0; i <= TNS_MAX_ORDER; ++i) filter[i] = 0;
}

void GetTnsData(const float* spectrum, TnsData* tns) {
    for (int f = 0; f < TNS_FILTERS; ++f) {
        const int begin = tnsFilterLines[f][0], end = tnsFilterLines[f][1], length = end - begin;
        // The quarter-length bound matters only below 32 lines; the present regions of 202 and 623
        // lines both get order 8.
        const int maxOrder = length / 4 < TNS_MAX_ORDER ? length / 4 : TNS_MAX_ORDER;
        // Autocorrelation of lags 0..8 summed over three equal parts, each
        // normalised by its energy when that is large enough.
        double r[TNS_MAX_ORDER + 1] = {};
        const int part = length / 3;
        for (int p = 0; p < 3; ++p) {
            // The last part takes the remainder: region 0 splits into 28-95, 95-162 and 162-230,
            // or 67, 67 and 68 lines.
            const int a = begin + p * part, b = p == 2 ? end : a + part;
            double lag[TNS_MAX_ORDER + 1] = {};
            for (int k = 0; k <= TNS_MAX_ORDER; ++k)
                for (int n = a + k; n < b; ++n) lag[k] += double(spectrum[n]) * spectrum[n - k];
            const double norm = lag[0] > 32768.0 ? lag[0] : 1.0;
            for (int k = 0; k <= TNS_MAX_ORDER; ++k) r[k] += lag[k] / norm;
        }
        // Levinson-Durbin in lattice form: A(z) = 1 + sum a_j z^-j, with
        // the reflection coefficients of the analysis lattice.
        double a[TNS_MAX_ORDER + 1] = {1.0};
        double err = r[0];
        double k[TNS_MAX_ORDER] = {};
        // A silent region has err 0, so the loop never divides by it and the coefficients stay 0.
        for (int i = 0; i < maxOrder && err > 0; ++i) {
            double acc = r[i + 1];
            for (int j = 1; j <= i; ++j) acc += a[j] * r[i + 1 - j];
            double ki = -acc / err;
            // The limit keeps 1 - ki * ki at about 0.002 or more, so err stays positive for the
            // next division.
            ki = ki > 0.999 ? 0.999 : (ki < -0.999 ? -0.999 : ki);
            k[i] = ki;
            // Each new a[j] needs the old a[j] and a[i + 1 - j], so updating in place would mix
            // old and new values.
            double next[TNS_MAX_ORDER + 1];
            for (int j = 0; j <= i + 1; ++j) next[j] = a[j] + (j >= 1 ? ki * a[i + 1 - j] : 0.0);
            for (int j = 0; j <= i + 1; ++j) a[j] = next[j];
            err *= 1.0 - ki * ki;
        }
        // Uses the unquantised coefficients. Lags in the ratio 1, 0.5, 0.25 and so on give k[0] =
        // -0.5, err 0.75 and a gain of 1.33, just too little for TnsJudge on a long window. The
        // small terms make silence give 1.
        tns->analysis[f].predGain = static_cast<float>((r[0] + 1e-30) / (err + 1e-30));
        TnsFilterCoefs& filter = tns->filter[f];
        filter.order = 0;
        double energy = 0;
        for (int i = 0; i < maxOrder; ++i) {
            int best = 0;
            // Picks the nearest table value; on a tie the lower index stays.
            for (int e = 1; e < 16; ++e)
                if (std::fabs(tnsCoeff4[e] - k[i]) < std::fabs(tnsCoeff4[best] - k[i])) best = e;
            filter.coefIndex[i] = static_cast<int16_t>(best - 8);
            // The order ends at the last non-zero index: 3, 0, -2, 0, 0 ... gives order 3, keeping
            // the zero in between.
            if (best != 8) filter.order = static_cast<int16_t>(i + 1);
        }
        for (int i = maxOrder; i < TNS_MAX_ORDER; ++i) filter.coefIndex[i] = 0;
        for (int i = 0; i < filter.order; ++i) energy += double(tnsCoeff4[filter.coefIndex[i] + 8]) * tnsCoeff4[filter.coefIndex[i] + 8];
        tns->analysis[f].meanCoefEnergy = filter.order ? static_cast<float>(energy / filter.order) : 0.0f;
    }
}

void TnsJudge(TnsData* tns, int16_t transformType) {
    for (int f = 0; f < TNS_FILTERS; ++f) {
        TnsFilterCoefs& filter = tns->filter[f];
        bool on = filter.order > 0;
        // Transform types other than 0 keep every filter whose order is above 0.
        if (on && transformType == 0)
            on = tns->analysis[f].meanCoefEnergy > 0.06f && tns->analysis[f].predGain > 1.35f;
        if (!on) ClearTnsFilterCoefficients(&filter.order);
    }
}

void TnsEnc(TnsData* tns, float* spectrum, int16_t transformType) {
    const bool isShort = transformType == 1;
    if (isShort) MdctSpectrumDeinterleave(spectrum, AVS3_FRAME_LENGTH, 8);
    GetTnsData(spectrum, tns);
    TnsJudge(tns, transformType);
    // Must come before the filtering, which tests the enable flag set here. The filter then runs
    // on quantised coefficients, the ones the decoder recovers.
    TnsEncodeParam(tns);
    RunTnsFilter(tns, spectrum, 1);
    if (isShort) MdctSpectrumInterleave(spectrum, AVS3_FRAME_LENGTH, 8);
}

void TnsEncodeParam(TnsData* tns) {
    for (int f = 0; f < TNS_FILTERS; ++f) {
        TnsCodedFilter& coded = tns->coded[f];
        const TnsFilterCoefs& filter = tns->filter[f];
        std::memset(&coded, 0, sizeof(coded));
        if (filter.order <= 0) continue;
        coded.enable = 1;
        coded.codedOrder = filter.order > TNS_MAX_ORDER ? TNS_MAX_ORDER : filter.order;
        for (int j = 0; j < coded.codedOrder; ++j) {
            int idx = filter.coefIndex[j] + 8;
            idx = idx < 0 ? 0 : (idx > 15 ? 15 : idx);
            // Entry i of each table carries index i, so the encoder looks up directly where the
            // decoder has to search.
            const TnsCodeEntry& entry = tnsCodingTable[j][idx];
            coded.codeWord[j] = entry.codeWord;
            coded.codeLength[j] = entry.length;
        }
    }
}

}  // extern "C"
