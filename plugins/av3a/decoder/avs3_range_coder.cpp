#include "avs3_range_coder.h"

#include <cstdlib>
#include <cstring>

#include "avs3_internal.h"

namespace {

// Uniform CDF of the escape digits: 0, 1, .., 16 at precision 4.
constexpr int kOverflowCdfLength = (1 << AVS3_RC_OVERFLOW_WIDTH) + 1;
constexpr int32_t kOverflowCdf[kOverflowCdfLength] = {0, 1, 2,  3,  4,  5,  6,  7, 8,
                                                      9, 10, 11, 12, 13, 14, 15, 16};
// A corrupt string may keep yielding digits of 15 for ever: the count of
// escape digits stops growing here, far above what any encoder writes (a
// 64-bit overflow has 16 digits).
constexpr int32_t kMaxEscapeDigits = 128;

using avs3_internal::ReadLe;

// Output sink of the encoder: writes bytes, or only counts them.
struct ByteSink {
    uint8_t* out;
    int16_t* length;
    void Put(uint32_t byte) {
        if (out) out[*length] = static_cast<uint8_t>(byte);
        ++*length;
    }
    void Fill(uint64_t n, uint8_t byte) {
        for (uint64_t i = 0; i < n; ++i) Put(byte);
    }
};

void EncodeInterval(RangeEncoderState* s, uint32_t lower, uint32_t upper, int precision, ByteSink sink) {
    const uint64_t size = static_cast<uint64_t>(s->sizeMinus1) + 1;
    const uint32_t a = static_cast<uint32_t>((size * lower) >> precision);
    const uint32_t b = static_cast<uint32_t>(((size * upper) >> precision) - 1);
    s->base += a;
    const bool baseWrapped = s->base < a;
    s->sizeMinus1 = b - a;
    if (static_cast<uint32_t>(s->base + s->sizeMinus1) < s->base) {
        // The carry into the bytes already pending is still undecided.
        if ((s->sizeMinus1 >> 16) != 0) return;
        s->base <<= 16;
        s->sizeMinus1 = (s->sizeMinus1 << 16) | 0xFFFF;
        s->delay += 0x20000;
        return;
    }
    if (s->delay != 0) {
        if (baseWrapped) {
            sink.Put(static_cast<uint32_t>(s->delay >> 8) & 0xFF);
            sink.Put(static_cast<uint32_t>(s->delay) & 0xFF);
            sink.Fill(s->delay >> 16, 0x00);
        } else {
            --s->delay;
            sink.Put(static_cast<uint32_t>(s->delay >> 8) & 0xFF);
            sink.Put(static_cast<uint32_t>(s->delay) & 0xFF);
            sink.Fill(s->delay >> 16, 0xFF);
        }
        s->delay = 0;
    }
    if ((s->sizeMinus1 >> 16) == 0) {
        const uint32_t top = s->base >> 16;
        s->base <<= 16;
        s->sizeMinus1 = (s->sizeMinus1 << 16) | 0xFFFF;
        if (s->base <= static_cast<uint32_t>(s->base + s->sizeMinus1)) {
            sink.Put((top >> 8) & 0xFF);
            sink.Put(top & 0xFF);
        } else {
            s->delay = top + 1;
        }
    }
}

void EncodeFinish(RangeEncoderState* s, ByteSink sink) {
    if (s->delay != 0) {
        sink.Put(static_cast<uint32_t>(s->delay >> 8) & 0xFF);
        if ((s->delay & 0xFF) != 0) sink.Put(static_cast<uint32_t>(s->delay) & 0xFF);
    } else if (s->base != 0) {
        const uint32_t mid = ((s->base - 1) >> 16) + 1;
        sink.Put((mid >> 8) & 0xFF);
        if ((mid & 0xFF) != 0) sink.Put(mid & 0xFF);
    }
}

void EncodeValues(const RangeCoderConfig* config, const int32_t* values, int16_t count,
                  const int16_t* cdfIndex, ByteSink sink) {
    RangeEncoderState s;
    InitRangeEncoderState(&s);
    const int w = config->overflowWidth;
    for (int16_t n = 0; n < count; ++n) {
        const int i = cdfIndex[n];
        const int32_t* cdf = config->cdf[i];
        const int32_t max = config->cdfLength[i] - 2;
        int64_t v = static_cast<int64_t>(values[n]) - config->cdfOffset[i];
        uint64_t overflow = 0;
        if (v < 0) {
            overflow = static_cast<uint64_t>(-2 * v - 1);
            v = max;
        } else if (v >= max) {
            overflow = static_cast<uint64_t>(2 * (v - max));
            v = max;
        }
        EncodeInterval(&s, static_cast<uint32_t>(cdf[v]), static_cast<uint32_t>(cdf[v + 1]),
                       config->precision, sink);
        if (v != max) continue;
        int32_t widths = 0;
        while (widths < 64 / w && (overflow >> (w * widths)) != 0) ++widths;
        const int32_t digitMax = (1 << w) - 1;
        int32_t rest = widths;
        while (rest >= digitMax) {
            EncodeInterval(&s, static_cast<uint32_t>(digitMax), static_cast<uint32_t>(digitMax + 1), w, sink);
            rest -= digitMax;
        }
        EncodeInterval(&s, static_cast<uint32_t>(rest), static_cast<uint32_t>(rest + 1), w, sink);
        for (int32_t j = 0; j < widths; ++j) {
            const uint32_t d = static_cast<uint32_t>(overflow >> (j * w)) & static_cast<uint32_t>(digitMax);
            EncodeInterval(&s, d, d + 1, w, sink);
        }
    }
    EncodeFinish(&s, sink);
}

// A 16-bit read into the low half of the code window; bytes at or beyond the
// string's end read as 0 and are not counted.
inline void Read16(RangeDecoderState* s, const uint8_t* data, uint16_t dataLength, int16_t* position) {
    for (int k = 0; k < 2; ++k) {
        const uint16_t pos = static_cast<uint16_t>(*position);
        uint32_t byte = 0;
        if (pos < dataLength) {
            byte = data[pos];
            *position = static_cast<int16_t>(pos + 1);
        }
        s->value = (s->value << 8) | byte;
    }
}

// The symbol's interval [lower, upper) of the code window scaled by 2^
// precision becomes the window, renormalised when it is below 2^16.
inline void TakeInterval(RangeDecoderState* s, uint64_t lower, uint64_t upper, uint16_t precision,
                         const uint8_t* data, uint16_t dataLength, int16_t* position) {
    const uint32_t a = static_cast<uint32_t>(lower >> precision);
    const uint32_t b = static_cast<uint32_t>((upper >> precision) - 1);
    s->base += a;
    s->sizeMinus1 = b - a;
    if ((s->sizeMinus1 >> 16) == 0) {
        s->base <<= 16;
        s->sizeMinus1 = (s->sizeMinus1 << 16) | 0xFFFF;
        Read16(s, data, dataLength, position);
    }
}

// Smallest m in [1, L-1] with size * cdf[m] > offset (L-1 when none is, in
// a corrupt string); the products grow with m, so a bisection finds it. With
// buckets (tables at the precision AVS3_RC_PRECISION): size * cdf[m] > offset
// exactly when cdf[m] > q = floor(offset / size) (cdf[m] is whole); cdf[L-1]
// = 1 << 16 is above any q below it, so the walk from the bucket's first
// candidate ends by L-1.
__attribute__((noinline)) uint32_t SearchSymbol(const int32_t* cdf, uint32_t cdfLength, const uint16_t* buckets,
                                                uint64_t size, uint64_t offset) {
    uint32_t lo = 1, hi = cdfLength - 1;
    if (buckets) {
        const uint64_t q = offset / size;
        if (q >> AVS3_RC_PRECISION) return hi;
        lo = buckets[q >> (AVS3_RC_PRECISION - AVS3_RC_BUCKET_BITS)];
        while (static_cast<uint64_t>(static_cast<uint32_t>(cdf[lo])) <= q) ++lo;
        return lo;
    }
    while (lo < hi) {
        const uint32_t mid = (lo + hi) >> 1;
        if (size * static_cast<uint64_t>(static_cast<uint32_t>(cdf[mid])) > offset)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// One symbol; `likely` (0: none) is the entry tried before the search: when
// its interval holds the offset it is the search's answer as well, since
// the products grow with m. `buckets` (null: none) are the CDF's entries of
// RangeCoderConfig::buckets (precision 16 only). With `counting`, cdf[m] is m
// (the escape digits' CDF).
inline int16_t DecodeSymbol(RangeDecoderState* s, const int32_t* cdf, uint16_t cdfLength, uint16_t precision,
                            const uint8_t* data, uint16_t dataLength, int16_t* position, uint32_t likely,
                            const uint16_t* buckets = nullptr, bool counting = false) {
    if (*position == 0) {
        Read16(s, data, dataLength, position);
        Read16(s, data, dataLength, position);
    }
    const uint64_t size = static_cast<uint64_t>(s->sizeMinus1) + 1;
    const uint64_t offset = ((static_cast<uint64_t>(static_cast<uint32_t>(s->value - s->base)) + 1) << precision) - 1;
    // Smallest m in [1, L-1] with size * cdf[m] > offset; the products grow
    // with m, so a bisection finds it. None qualifies only in a corrupt
    // string: m is then L-1.
    uint32_t lo = 1, hi = static_cast<uint32_t>(cdfLength) - 1;
    if (likely != 0) {
        // The likely entry's products bound the new interval as well.
        const uint64_t upper = size * static_cast<uint64_t>(static_cast<uint32_t>(cdf[likely]));
        const uint64_t lower = size * static_cast<uint64_t>(static_cast<uint32_t>(cdf[likely - 1]));
        if (upper > offset && lower <= offset) {
            TakeInterval(s, lower, upper, precision, data, dataLength, position);
            return static_cast<int16_t>(likely - 1);
        }
    }
    if (counting) {
        // size * m > offset exactly when m > floor(offset / size).
        const uint64_t q = offset / size;
        lo = hi = q < hi ? static_cast<uint32_t>(q) + 1 : hi;
    } else {
        lo = SearchSymbol(cdf, static_cast<uint32_t>(cdfLength), buckets, size, offset);
    }
    const uint32_t m = lo;
    TakeInterval(s, size * static_cast<uint32_t>(cdf[m - 1]), size * static_cast<uint32_t>(cdf[m]), precision, data,
                 dataLength, position);
    return static_cast<int16_t>(m - 1);
}

// The string's next two bytes below the code window (bytes at or beyond the
// end read as 0 and are not counted): Read16 with the state in registers.
inline void Refill(uint32_t& value, int& pos, const uint8_t* data, int dataLength) {
    if (pos + 2 <= dataLength) {
        value = (value << 16) | (static_cast<uint32_t>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        return;
    }
    for (int k = 0; k < 2; ++k) {
        uint32_t byte = 0;
        if (pos < dataLength) byte = data[pos++];
        value = (value << 8) | byte;
    }
}

// The code window of DecodeValues16 and its position in the string. The
// window's size is held as it is (1 to 2^32) rather than less one, so that
// from one symbol's size to the next is a product, a shift and a difference.
struct Window {
    uint32_t base;
    uint64_t size;
    uint32_t value;
    int pos;
};

// One escape digit: DecodeSymbol's count of the uniform CDF (cdf[m] = m) at
// precision w, with the window in registers.
inline uint32_t DecodeDigit(Window& s, int w, const uint8_t* data, int dataLength) {
    if (s.pos == 0) {
        Refill(s.value, s.pos, data, dataLength);
        Refill(s.value, s.pos, data, dataLength);
    }
    const uint64_t size = s.size;
    const uint64_t offset = ((static_cast<uint64_t>(s.value - s.base) + 1) << w) - 1;
    // size * m > offset exactly when m > floor(offset / size).
    const uint64_t q = offset / size;
    const uint32_t last = static_cast<uint32_t>(kOverflowCdfLength - 1);
    const uint32_t m = q < last ? static_cast<uint32_t>(q) + 1 : last;
    const uint32_t a = static_cast<uint32_t>((size * (m - 1)) >> w);
    s.base += a;
    // (b - a) + 1 with b = ((size * m) >> w) - 1, as a 64-bit count.
    s.size = ((size * m) >> w) - a;
    if (s.size <= 0x10000) {
        s.base <<= 16;
        s.size <<= 16;
        Refill(s.value, s.pos, data, dataLength);
    }
    return m - 1;
}

// The escape code after a symbol that is its CDF's escape: the count of
// digits, then the digits; returns the value the escape stands for. Rare,
// so kept out of the symbol loop.
__attribute__((noinline)) int32_t DecodeEscape(Window& s, const uint8_t* data, int dataLength, int w, uint32_t len) {
    if (w != AVS3_RC_OVERFLOW_WIDTH) {
        // A width the digits' table does not describe: the general form.
        RangeDecoderState state{s.base, static_cast<uint32_t>(s.size - 1), s.value};
        int16_t position = static_cast<int16_t>(s.pos);
        const int32_t digitMax = (1 << w) - 1;
        int32_t widths = 0, d;
        do {
            d = DecodeSymbol(&state, kOverflowCdf, kOverflowCdfLength, static_cast<uint16_t>(w), data,
                             static_cast<uint16_t>(dataLength), &position, 0, nullptr, true);
            widths += d;
        } while (d == digitMax && widths < kMaxEscapeDigits);
        uint32_t overflow = 0;
        for (int32_t j = 0; j < widths; ++j) {
            d = DecodeSymbol(&state, kOverflowCdf, kOverflowCdfLength, static_cast<uint16_t>(w), data,
                             static_cast<uint16_t>(dataLength), &position, 0, nullptr, true);
            overflow |= static_cast<uint32_t>(d) << ((j * w) & 31);
        }
        s = Window{state.base, static_cast<uint64_t>(state.sizeMinus1) + 1, state.value,
                   static_cast<uint16_t>(position)};
        if (overflow & 1u) return static_cast<int32_t>(0u - (overflow >> 1) - 1u);
        return static_cast<int32_t>((overflow >> 1) + (len - 2));
    }
    Window t = s;
    const uint32_t digitMax = (1u << AVS3_RC_OVERFLOW_WIDTH) - 1;
    int32_t widths = 0;
    uint32_t d;
    do {
        d = DecodeDigit(t, AVS3_RC_OVERFLOW_WIDTH, data, dataLength);
        widths += static_cast<int32_t>(d);
    } while (d == digitMax && widths < kMaxEscapeDigits);
    uint32_t overflow = 0;
    for (int32_t j = 0; j < widths; ++j)
        overflow |= DecodeDigit(t, AVS3_RC_OVERFLOW_WIDTH, data, dataLength) << ((j * AVS3_RC_OVERFLOW_WIDTH) & 31);
    s = t;
    if (overflow & 1u) return static_cast<int32_t>(0u - (overflow >> 1) - 1u);
    return static_cast<int32_t>((overflow >> 1) + (len - 2));
}

// One string of DecodeValues16: its code window, bytes, CDF numbers and
// output.
struct Lane {
    Window w;
    const uint8_t* data;
    int length;
    const int16_t* cdfIndex;
    int32_t* output;
};

// Value n of a string at precision 16. The likely entry's test is
// DecodeSymbol's with both sides divided by 2^16: size * cdf[m-1] <= offset
// < size * cdf[m], offset = (d + 1) 2^16 - 1 and d = value - base, holds
// exactly when (size * cdf[m-1]) >> 16 <= d < (size * cdf[m]) >> 16, the
// bounds the interval takes anyway.
// `primed`: the string is not empty and its first four bytes are in the window
// already, so the test for a string not yet started (always false then) is
// left out.
template <bool primed = false>
__attribute__((always_inline)) inline void DecodeValue16(Lane& l, int n, const RangeCdfEntry* entries, int last,
                                                         int overflowWidth) {
    int i = l.cdfIndex[n];
    i = i < 0 ? 0 : (i > last ? last : i);
    const RangeCdfEntry& e = entries[i];
    const int32_t* cdf = e.cdf;
    uint32_t base = l.w.base, value = l.w.value;
    uint64_t size = l.w.size;
    int pos = l.w.pos;
    if (!primed && __builtin_expect(pos == 0, 0)) {
        Refill(value, pos, l.data, l.length);
        Refill(value, pos, l.data, l.length);
    }
    const uint32_t d = value - base;
    uint32_t m = e.likely;
    uint64_t upper = size * e.likelyHigh;
    uint64_t lower = size * e.likelyLow;
    if ((lower >> AVS3_RC_PRECISION) > d || d >= (upper >> AVS3_RC_PRECISION)) {
        // The escape (entry L-1) is the answer exactly when its lower
        // product is at or below the offset, by the same test; it is
        // frequent enough among the other entries to be tried before the
        // search.
        const uint32_t escape = static_cast<uint32_t>(e.length) - 1;
        lower = size * e.escapeLow;
        if (__builtin_expect((lower >> AVS3_RC_PRECISION) <= d, 0)) {
            m = escape;
            upper = size << AVS3_RC_PRECISION;
            // Each step keeps d below the size, so the new size is not 0;
            // were it (d at or past the size, an escape of no width), the
            // 32-bit window would wrap to its whole span, 2^32.
            if (__builtin_expect((upper >> AVS3_RC_PRECISION) == static_cast<uint32_t>(lower >> AVS3_RC_PRECISION), 0))
                upper += uint64_t{1} << (32 + AVS3_RC_PRECISION);
            // The interval as below, then the escape's digits.
            const uint32_t a = static_cast<uint32_t>(lower >> AVS3_RC_PRECISION);
            base += a;
            size = (upper >> AVS3_RC_PRECISION) - a;
            if (size <= 0x10000) {
                base <<= 16;
                size <<= 16;
                Refill(value, pos, l.data, l.length);
            }
            Window t{base, size, value, pos};  // a copy, so that the lane's window never needs an address
            const int32_t v = DecodeEscape(t, l.data, l.length, overflowWidth, e.length);
            l.w = t;
            l.output[n] = static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(e.offset));
            return;
        } else {
            const uint64_t offset = ((static_cast<uint64_t>(d) + 1) << AVS3_RC_PRECISION) - 1;
            m = SearchSymbol(cdf, e.length, e.buckets, size, offset);
            upper = size * static_cast<uint32_t>(cdf[m]);
            lower = size * static_cast<uint32_t>(cdf[m - 1]);
        }
    }
    const uint32_t a = static_cast<uint32_t>(lower >> AVS3_RC_PRECISION);
    base += a;
    // The new size less one is ((upper >> 16) - 1) - a.
    size = (upper >> AVS3_RC_PRECISION) - a;
    if (__builtin_expect(size <= 0x10000, 0)) {
        base <<= 16;
        size <<= 16;
        Refill(value, pos, l.data, l.length);
    }
    // Neither the likely entry (see InitRangeCoderConfig) nor the search's
    // answer is the escape here.
    const int32_t v = static_cast<int32_t>(m) - 1;
    l.w = Window{base, size, value, pos};
    l.output[n] = static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(e.offset));
}

Lane MakeLane(int32_t* output, const int16_t* cdfIndex, const uint8_t* data, uint16_t dataLength) {
    return Lane{Window{0, uint64_t{1} << 32, 0, 0}, data, dataLength, cdfIndex, output};
}

// RangeDecodeProcess at precision 16 with the code window in registers.
void DecodeValues16(const RangeCoderConfig* config, Lane l, int count) {
    const RangeCdfEntry* entries = config->entries;
    const int last = config->numCdfs - 1, overflowWidth = config->overflowWidth;
    int n = 0;
    if (count > 0 && l.length > 0) {
        // A string's first value reads its first four bytes; once read, the
        // position is never 0 again, so they are read here and the loop
        // leaves out the test. (An empty string keeps the test: it clears
        // the window before every value.)
        Refill(l.w.value, l.w.pos, l.data, l.length);
        Refill(l.w.value, l.w.pos, l.data, l.length);
        for (; n < count; ++n) DecodeValue16<true>(l, n, entries, last, overflowWidth);
    }
    for (; n < count; ++n) DecodeValue16(l, n, entries, last, overflowWidth);
}

}  // namespace

extern "C" {

int16_t InitRangeDecoderState(RangeDecoderState* state) {
    state->base = 0;
    state->sizeMinus1 = 0xFFFFFFFFu;
    state->value = 0;
    return 0;
}

int16_t InitRangeEncoderState(RangeEncoderState* state) {
    state->base = 0;
    state->sizeMinus1 = 0xFFFFFFFFu;
    state->delay = 0;
    return 0;
}

int16_t InitRangeCoderConfig(FILE* modelFile, RangeCoderConfig* config, uint16_t numCdfs) {
    std::memset(config, 0, sizeof(*config));
    config->precision = AVS3_RC_PRECISION;
    config->overflowWidth = AVS3_RC_OVERFLOW_WIDTH;
    if (numCdfs == 0) return 0;
    config->numCdfs = numCdfs;
    config->cdfLength = static_cast<uint16_t*>(calloc(numCdfs, sizeof(uint16_t)));
    if (!config->cdfLength) {
        fputs("Malloc CDF length error!\n", stderr);
        config->numCdfs = 0;
        return -1;
    }
    config->cdfOffset = static_cast<int16_t*>(calloc(numCdfs, sizeof(int16_t)));
    config->cdf = static_cast<int32_t**>(calloc(numCdfs, sizeof(int32_t*)));
    bool ok = config->cdfOffset && config->cdf;
    for (uint16_t i = 0; ok && i < numCdfs; ++i)
        ok = ReadLe(modelFile, &config->cdfLength[i]) && config->cdfLength[i] >= AVS3_RC_MIN_CDF_LENGTH;
    for (uint16_t i = 0; ok && i < numCdfs; ++i) ok = ReadLe(modelFile, &config->cdfOffset[i]);
    for (uint16_t i = 0; ok && i < numCdfs; ++i) {
        const uint16_t len = config->cdfLength[i];
        config->cdf[i] = static_cast<int32_t*>(malloc(sizeof(int32_t) * len));
        if (!config->cdf[i]) {
            ok = false;
            break;
        }
        for (uint16_t k = 0; ok && k < len; ++k) {
            ok = ReadLe(modelFile, &config->cdf[i][k]);
            if (ok && k > 0) ok = config->cdf[i][k] >= config->cdf[i][k - 1];
        }
        ok = ok && config->cdf[i][0] == 0 && config->cdf[i][len - 1] == (1 << AVS3_RC_PRECISION);
    }
    config->likely = ok ? static_cast<uint16_t*>(calloc(numCdfs, sizeof(uint16_t))) : nullptr;
    ok = ok && config->likely;
    // The escape (entry L-1) is left out: the symbol loop then meets it
    // only after the likely entry's test has failed.
    for (uint16_t i = 0; ok && i < numCdfs; ++i) {
        uint16_t best = 1;
        for (uint16_t m = 2; m + 1 < config->cdfLength[i]; ++m)
            if (config->cdf[i][m] - config->cdf[i][m - 1] > config->cdf[i][best] - config->cdf[i][best - 1]) best = m;
        config->likely[i] = best;
    }
    if (ok) {
        config->buckets = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * numCdfs * AVS3_RC_BUCKETS));
        ok = config->buckets != nullptr;
    }
    for (uint16_t i = 0; ok && i < numCdfs; ++i) {
        uint16_t m = 1;
        for (uint32_t j = 0; j < AVS3_RC_BUCKETS; ++j) {
            const int32_t start = static_cast<int32_t>(j << (AVS3_RC_PRECISION - AVS3_RC_BUCKET_BITS));
            while (config->cdf[i][m] <= start) ++m;  // cdf[L-1] = 1 << 16 stops it
            config->buckets[i * AVS3_RC_BUCKETS + j] = m;
        }
    }
    if (ok) {
        config->entries = static_cast<RangeCdfEntry*>(malloc(sizeof(RangeCdfEntry) * numCdfs));
        ok = config->entries != nullptr;
    }
    for (uint16_t i = 0; ok && i < numCdfs; ++i)
        config->entries[i] = RangeCdfEntry{config->cdf[i],
                                           config->buckets + static_cast<size_t>(i) * AVS3_RC_BUCKETS,
                                           config->cdfLength[i],
                                           config->likely[i],
                                           config->cdfOffset[i],
                                           static_cast<uint32_t>(config->cdf[i][config->likely[i] - 1]),
                                           static_cast<uint32_t>(config->cdf[i][config->likely[i]]),
                                           static_cast<uint32_t>(config->cdf[i][config->cdfLength[i] - 2])};
    if (!ok) {
        DestroyRangeCoderConfig(config);
        return -1;
    }
    return 0;
}

int16_t DestroyRangeCoderConfig(RangeCoderConfig* config) {
    if (config->cdf) {
        for (uint16_t i = 0; i < config->numCdfs; ++i) free(config->cdf[i]);
    }
    free(config->cdf);
    free(config->cdfLength);
    free(config->cdfOffset);
    free(config->likely);
    config->likely = nullptr;
    free(config->buckets);
    config->buckets = nullptr;
    free(config->entries);
    config->entries = nullptr;
    config->cdf = nullptr;
    config->cdfLength = nullptr;
    config->cdfOffset = nullptr;
    config->numCdfs = 0;
    return 0;
}

int16_t RangeDecodeSymbol(RangeDecoderState* s, const int32_t* cdf, uint16_t cdfLength, uint16_t precision,
                          const uint8_t* data, uint16_t dataLength, int16_t* position) {
    return DecodeSymbol(s, cdf, cdfLength, precision, data, dataLength, position, 0);
}

void RangeDecodeProcess(const RangeCoderConfig* config, int32_t* output, int16_t count, const int16_t* cdfIndex,
                        const uint8_t* data, uint16_t dataLength) {
    if (count <= 0) return;
    if (config->numCdfs == 0) {
        std::memset(output, 0, sizeof(int32_t) * static_cast<size_t>(count));
        return;
    }
    if (config->precision == AVS3_RC_PRECISION && config->entries) {
        DecodeValues16(config, MakeLane(output, cdfIndex, data, dataLength), count);
        return;
    }
    RangeDecoderState s;
    InitRangeDecoderState(&s);
    int16_t position = 0;
    const int w = config->overflowWidth;
    const int32_t digitMax = (1 << w) - 1;
    for (int16_t n = 0; n < count; ++n) {
        int i = cdfIndex[n];
        if (i < 0) i = 0;
        if (i >= config->numCdfs) i = config->numCdfs - 1;
        const uint16_t len = config->cdfLength[i];
        int32_t v = DecodeSymbol(&s, config->cdf[i], len, config->precision, data, dataLength, &position,
                                 config->likely ? config->likely[i] : 0,
                                 config->buckets && config->precision == AVS3_RC_PRECISION
                                     ? config->buckets + static_cast<size_t>(i) * AVS3_RC_BUCKETS
                                     : nullptr);
        if (v == len - 2) {
            int32_t widths = 0;
            int32_t d;
            do {
                d = DecodeSymbol(&s, kOverflowCdf, kOverflowCdfLength, static_cast<uint16_t>(w), data, dataLength,
                                 &position, 0, nullptr, true);
                widths += d;
            } while (d == digitMax && widths < kMaxEscapeDigits);
            uint32_t overflow = 0;
            for (int32_t j = 0; j < widths; ++j) {
                d = DecodeSymbol(&s, kOverflowCdf, kOverflowCdfLength, static_cast<uint16_t>(w), data, dataLength,
                                 &position, 0, nullptr, true);
                overflow |= static_cast<uint32_t>(d) << ((j * w) & 31);
            }
            if (overflow & 1u)
                v = static_cast<int32_t>(0u - (overflow >> 1) - 1u);
            else
                v = static_cast<int32_t>((overflow >> 1) + static_cast<uint32_t>(len - 2));
        }
        output[n] = static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(config->cdfOffset[i]));
    }
}

void RangeDecodeProcessPair(const RangeCoderConfig* config, int32_t* outputA, int16_t countA,
                            const int16_t* cdfIndexA, const uint8_t* dataA, uint16_t dataLengthA, int32_t* outputB,
                            int16_t countB, const int16_t* cdfIndexB, const uint8_t* dataB, uint16_t dataLengthB) {
    // One string after the other: decoded side by side, the two chains of
    // dependent steps were no faster on the machines measured (the window of
    // one string fits the registers, that of two does not).
    RangeDecodeProcess(config, outputA, countA, cdfIndexA, dataA, dataLengthA);
    RangeDecodeProcess(config, outputB, countB, cdfIndexB, dataB, dataLengthB);
}

void RangeEncodeProcess(const RangeCoderConfig* config, const int32_t* values, int16_t count,
                        const int16_t* cdfIndex, uint8_t* outBytes, int16_t* outLength) {
    EncodeValues(config, values, count, cdfIndex, ByteSink{outBytes, outLength});
}

void RangeEncodeProcessBrEst(const RangeCoderConfig* config, const int32_t* values, int16_t count,
                             const int16_t* cdfIndex, int16_t* outLength) {
    EncodeValues(config, values, count, cdfIndex, ByteSink{nullptr, outLength});
}

void RangeEncodeSymbol(RangeEncoderState* state, int32_t lower, int32_t upper, uint16_t precision,
                       uint8_t* outBytes, int16_t* outLength) {
    EncodeInterval(state, static_cast<uint32_t>(lower), static_cast<uint32_t>(upper), precision,
                   ByteSink{outBytes, outLength});
}

void RangeEncodeSymbolBrEst(RangeEncoderState* state, int32_t lower, int32_t upper, uint16_t precision,
                            int16_t* outLength) {
    EncodeInterval(state, static_cast<uint32_t>(lower), static_cast<uint32_t>(upper), precision,
                   ByteSink{nullptr, outLength});
}

void RangeEncodeFinish(RangeEncoderState* state, uint8_t* outBytes, int16_t* outLength) {
    EncodeFinish(state, ByteSink{outBytes, outLength});
}

void RangeEncodeFinishBrEst(RangeEncoderState* state, int16_t* outLength) {
    EncodeFinish(state, ByteSink{nullptr, outLength});
}

}  // extern "C"
