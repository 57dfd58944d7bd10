// Range coder: exact round trips through the encoder twin, strings whose
// decoding can be read off their bits or was worked through by hand, the
// escape code, the ideal code length and the model-file section loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "avs3_range_coder.h"

namespace {

// A quantised Laplacian (or uniform when scale is 0) CDF of `symbols`
// symbols plus the escape, every interval at least 1 wide.
std::vector<int32_t> MakeCdf(int symbols, double scale) {
    const int n = symbols + 1;  // symbols incl. escape
    std::vector<double> p(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) p[static_cast<size_t>(k)] = scale > 0 ? std::exp(-std::abs(k - n / 2) / scale) : 1.0;
    double sum = 0;
    for (double v : p) sum += v;
    std::vector<int32_t> cdf(static_cast<size_t>(n + 1));
    const int total = 1 << 16;
    int acc = 0;
    for (int k = 0; k < n; ++k) {
        cdf[static_cast<size_t>(k)] = acc;
        const int rest = n - k - 1;
        int w = static_cast<int>(std::lround(p[static_cast<size_t>(k)] / sum * (total - n))) + 1;
        if (acc + w > total - rest) w = total - rest - acc;
        acc += w;
    }
    cdf[static_cast<size_t>(n)] = total;
    return cdf;
}

void PutLe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The model-file section of a set of CDFs.
std::vector<uint8_t> Section(const std::vector<std::vector<int32_t>>& cdfs, const std::vector<int16_t>& offsets) {
    std::vector<uint8_t> out;
    for (const auto& c : cdfs) PutLe(out, c.size(), 2);
    for (int16_t o : offsets) PutLe(out, static_cast<uint16_t>(o), 2);
    for (const auto& c : cdfs)
        for (int32_t v : c) PutLe(out, static_cast<uint32_t>(v), 4);
    return out;
}

int16_t Load(const std::vector<uint8_t>& bytes, RangeCoderConfig* config, uint16_t n) {
    std::vector<uint8_t> copy(bytes);
    copy.push_back(0);  // fmemopen needs a non-empty buffer
    FILE* f = fmemopen(copy.data(), bytes.size(), "rb");
    if (!f) return -2;
    const int16_t r = InitRangeCoderConfig(f, config, n);
    fclose(f);
    return r;
}

class RangeCoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        cdfs_ = {MakeCdf(3, 0), MakeCdf(4, 1.0), MakeCdf(16, 2.0), MakeCdf(66, 4.0), MakeCdf(65, 0),
                 MakeCdf(200, 10.0), MakeCdf(1000, 0.5)};
        offsets_ = {0, -2, -8, -33, 5, -100, -500};
        ASSERT_EQ(Load(Section(cdfs_, offsets_), &config_, static_cast<uint16_t>(cdfs_.size())), 0);
    }
    void TearDown() override { DestroyRangeCoderConfig(&config_); }

    std::vector<uint8_t> Encode(const std::vector<int32_t>& values, const std::vector<int16_t>& idx) {
        std::vector<uint8_t> out(30000, 0xEE);
        int16_t len = 3;  // appended after what is already there
        RangeEncodeProcess(&config_, values.data(), static_cast<int16_t>(values.size()), idx.data(), out.data(), &len);
        int16_t est = 3;
        RangeEncodeProcessBrEst(&config_, values.data(), static_cast<int16_t>(values.size()), idx.data(), &est);
        EXPECT_EQ(est, len);
        EXPECT_EQ(out[0], 0xEE);
        return std::vector<uint8_t>(out.begin() + 3, out.begin() + len);
    }

    std::vector<int32_t> Decode(const std::vector<uint8_t>& bytes, const std::vector<int16_t>& idx) {
        std::vector<int32_t> out(idx.size(), 0x7777);
        RangeDecodeProcess(&config_, out.data(), static_cast<int16_t>(idx.size()), idx.data(), bytes.data(),
                           static_cast<uint16_t>(bytes.size()));
        return out;
    }

    std::vector<std::vector<int32_t>> cdfs_;
    std::vector<int16_t> offsets_;
    RangeCoderConfig config_{};
};

TEST_F(RangeCoderTest, LoaderReadsTheSection) {
    ASSERT_EQ(config_.numCdfs, cdfs_.size());
    EXPECT_EQ(config_.precision, 16);
    EXPECT_EQ(config_.overflowWidth, 4);
    for (size_t i = 0; i < cdfs_.size(); ++i) {
        ASSERT_EQ(config_.cdfLength[i], cdfs_[i].size());
        EXPECT_EQ(config_.cdfOffset[i], offsets_[i]);
        for (size_t k = 0; k < cdfs_[i].size(); ++k) ASSERT_EQ(config_.cdf[i][k], cdfs_[i][k]);
    }
}

TEST_F(RangeCoderTest, RoundTripsInRangeAndFarOutsideValues) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 40; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 1500);
        std::vector<int32_t> values(static_cast<size_t>(n));
        std::vector<int16_t> idx(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) {
            const int i = static_cast<int>(rng() % cdfs_.size());
            idx[static_cast<size_t>(k)] = static_cast<int16_t>(i);
            const int symbols = static_cast<int>(cdfs_[static_cast<size_t>(i)].size()) - 2;
            int64_t v;
            switch (rng() % 6) {
            case 0: v = static_cast<int64_t>(rng() % 2000001) - 1000000; break;        // far outside
            case 1: v = static_cast<int64_t>(rng() % 2000000001u) - 1000000000; break; // very far
            case 2: v = symbols - 1 + static_cast<int64_t>(rng() % 3); break;           // at the escape
            default: v = static_cast<int64_t>(rng() % static_cast<uint32_t>(symbols)); break;
            }
            values[static_cast<size_t>(k)] = static_cast<int32_t>(v + offsets_[static_cast<size_t>(i)]);
        }
        const auto bytes = Encode(values, idx);
        ASSERT_EQ(Decode(bytes, idx), values) << trial;
    }
}

// The value decoder finds symbols by a table and, for escape digits, by
// division; on any string, also a corrupt one, it must find what a plain
// bisection of every CDF finds (RangeDecodeSymbol), escapes included.
// What a plain bisection per symbol (RangeDecodeSymbol, with the escape
// digits of the uniform CDF) decodes from the string.
std::vector<int32_t> Bisected(const RangeCoderConfig& config, const std::vector<uint8_t>& bytes,
                              const std::vector<int16_t>& idx) {
    static const int32_t digits[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<int32_t> out;
    RangeDecoderState st;
    InitRangeDecoderState(&st);
    int16_t pos = 0;
    const uint16_t n = static_cast<uint16_t>(bytes.size());
    for (int16_t i : idx) {
        const uint16_t len = config.cdfLength[i];
        int32_t v = RangeDecodeSymbol(&st, config.cdf[i], len, 16, bytes.data(), n, &pos);
        if (v == len - 2) {
            int32_t widths = 0, d;
            do {
                d = RangeDecodeSymbol(&st, digits, 17, 4, bytes.data(), n, &pos);
                widths += d;
            } while (d == 15 && widths < 128);
            uint32_t overflow = 0;
            for (int32_t j = 0; j < widths; ++j)
                overflow |= static_cast<uint32_t>(RangeDecodeSymbol(&st, digits, 17, 4, bytes.data(), n, &pos))
                            << ((j * 4) & 31);
            v = overflow & 1u ? static_cast<int32_t>(0u - (overflow >> 1) - 1u)
                              : static_cast<int32_t>((overflow >> 1) + static_cast<uint32_t>(len - 2));
        }
        out.push_back(static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(config.cdfOffset[i])));
    }
    return out;
}

TEST_F(RangeCoderTest, DecodesWhatABisectionOfEveryCdfDecodes) {
    auto bisected = [&](const std::vector<uint8_t>& bytes, const std::vector<int16_t>& idx) {
        return Bisected(config_, bytes, idx);
    };
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 600);
        std::vector<int16_t> idx(static_cast<size_t>(n));
        for (auto& i : idx) i = static_cast<int16_t>(rng() % cdfs_.size());
        std::vector<uint8_t> bytes;
        if (trial % 3 == 0) {
            // A real string, then damaged from some byte on.
            std::vector<int32_t> values(static_cast<size_t>(n));
            for (size_t k = 0; k < values.size(); ++k)
                values[k] = static_cast<int32_t>(rng() % 40) - 20 + offsets_[static_cast<size_t>(idx[k])] +
                            static_cast<int32_t>(cdfs_[static_cast<size_t>(idx[k])].size() / 2);
            bytes = Encode(values, idx);
            for (size_t b = rng() % (bytes.size() + 1); b < bytes.size(); ++b) bytes[b] = static_cast<uint8_t>(rng());
        } else {
            bytes.resize(rng() % 900);
            for (auto& b : bytes) b = static_cast<uint8_t>(trial % 3 == 1 ? rng() : 0xF0 | rng());
        }
        ASSERT_EQ(Decode(bytes, idx), bisected(bytes, idx)) << trial;
    }
}

// Two strings decoded by one call give each string's values of its own
// call: real and damaged strings, strings of no to three bytes (an empty one
// clears the window before every value), counts that differ or are zero,
// CDF numbers outside the table.
TEST_F(RangeCoderTest, TwoStringsDecodeAsTwoCalls) {
    std::mt19937 rng(12);
    auto randomString = [&](int trial, int n, const std::vector<int16_t>& idx) {
        std::vector<uint8_t> bytes;
        const int kind = trial % 4;
        if (kind == 0) {
            std::vector<int32_t> values(static_cast<size_t>(n));
            for (size_t k = 0; k < values.size(); ++k) {
                const size_t c = static_cast<size_t>(std::clamp<int>(idx[k], 0, static_cast<int>(cdfs_.size()) - 1));
                values[k] = static_cast<int32_t>(rng() % 60) - 30 + offsets_[c] + static_cast<int32_t>(cdfs_[c].size() / 2);
            }
            std::vector<int16_t> clamped(idx);
            for (auto& i : clamped) i = static_cast<int16_t>(std::clamp<int>(i, 0, static_cast<int>(cdfs_.size()) - 1));
            bytes = Encode(values, clamped);
            for (size_t b = rng() % (bytes.size() + 1); b < bytes.size(); ++b) bytes[b] = static_cast<uint8_t>(rng());
        } else {
            bytes.resize(kind == 1 ? rng() % 4 : rng() % 700);
            for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        }
        return bytes;
    };
    for (int trial = 0; trial < 400; ++trial) {
        const int countA = trial % 7 == 0 ? 0 : 1 + static_cast<int>(rng() % 500);
        const int countB = trial % 5 == 0 ? countA : static_cast<int>(rng() % 500);
        std::vector<int16_t> idxA(static_cast<size_t>(countA)), idxB(static_cast<size_t>(countB));
        for (auto* idx : {&idxA, &idxB})
            for (auto& i : *idx) i = static_cast<int16_t>(static_cast<int>(rng() % (cdfs_.size() + 2)) - 1);
        const std::vector<uint8_t> a = randomString(trial, countA, idxA), b = randomString(trial / 4, countB, idxB);
        std::vector<int32_t> gotA(idxA.size() + 1, 0x7777), gotB(idxB.size() + 1, 0x7777);
        RangeDecodeProcessPair(&config_, gotA.data(), static_cast<int16_t>(countA), idxA.data(), a.data(),
                               static_cast<uint16_t>(a.size()), gotB.data(), static_cast<int16_t>(countB), idxB.data(),
                               b.data(), static_cast<uint16_t>(b.size()));
        std::vector<int32_t> wantA = Decode(a, idxA), wantB = Decode(b, idxB);
        wantA.push_back(0x7777);
        wantB.push_back(0x7777);
        ASSERT_EQ(gotA, wantA) << trial << ", " << a.size() << " bytes";
        ASSERT_EQ(gotB, wantB) << trial << ", " << b.size() << " bytes";
    }
}

// CDFs with empty intervals (a symbol that never occurs: the first, one
// beside the widest, the escape) and strings of a few bytes: still what the
// bisection decodes.
TEST(RangeCoderEmptyIntervals, DecodeAsABisection) {
    const std::vector<std::vector<int32_t>> cdfs = {
        {0, 0, 40000, 65000, 65536},          // symbol 0 empty
        {0, 100, 100, 65000, 65536},           // empty beside the widest
        {0, 20000, 40000, 65536, 65536},       // empty escape
        {0, 1, 2, 65534, 65535, 65535, 65536}, // two narrow, one empty
        {0, 16384, 32768, 49152, 65536}};      // uniform
    const std::vector<int16_t> offsets = {0, -1, 3, -2, 0};
    RangeCoderConfig config{};
    ASSERT_EQ(Load(Section(cdfs, offsets), &config, static_cast<uint16_t>(cdfs.size())), 0);
    std::mt19937 rng(5);
    for (int trial = 0; trial < 400; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 300);
        std::vector<int16_t> idx(static_cast<size_t>(n));
        for (auto& i : idx) i = static_cast<int16_t>(rng() % cdfs.size());
        std::vector<uint8_t> bytes(trial < 8 ? static_cast<size_t>(trial) : rng() % 400);
        for (auto& b : bytes) b = static_cast<uint8_t>(trial % 2 ? rng() : (rng() & 0x0F) | 0xF0);
        std::vector<int32_t> out(idx.size(), 0x7777);
        RangeDecodeProcess(&config, out.data(), static_cast<int16_t>(n), idx.data(), bytes.data(),
                           static_cast<uint16_t>(bytes.size()));
        ASSERT_EQ(out, Bisected(config, bytes, idx)) << trial;
    }
    DestroyRangeCoderConfig(&config);
}

TEST_F(RangeCoderTest, ExtremeValuesRoundTrip) {
    // Escape values within 32 bits of overflow, for every CDF.
    std::vector<int32_t> values;
    std::vector<int16_t> idx;
    for (size_t i = 0; i < cdfs_.size(); ++i) {
        for (int64_t v : {int64_t{-1073741800}, int64_t{1073741800}, int64_t{-1}, int64_t{0},
                          static_cast<int64_t>(cdfs_[i].size()) - 2, static_cast<int64_t>(cdfs_[i].size()) - 3}) {
            values.push_back(static_cast<int32_t>(v + offsets_[i]));
            idx.push_back(static_cast<int16_t>(i));
        }
    }
    EXPECT_EQ(Decode(Encode(values, idx), idx), values);
}

TEST_F(RangeCoderTest, CodeLengthIsCloseToTheInformationContent) {
    // Symbols drawn from the CDF's own distribution cost at most a few bytes
    // more than their information content.
    std::mt19937 rng(9);
    const int i = 5;
    const auto& c = cdfs_[i];
    std::vector<int32_t> values(8000);
    std::vector<int16_t> idx(values.size(), static_cast<int16_t>(i));
    double bits = 0;
    for (auto& v : values) {
        const uint32_t u = rng() % 65536;
        size_t s = 0;
        while (!(static_cast<uint32_t>(c[s + 1]) > u)) ++s;
        if (s == c.size() - 2) s = 0;  // keep clear of the escape
        bits += -std::log2((c[s + 1] - c[s]) / 65536.0);
        v = static_cast<int32_t>(s) + offsets_[i];
    }
    const auto bytes = Encode(values, idx);
    EXPECT_GE(bytes.size() * 8.0, bits - 1);
    EXPECT_LE(bytes.size() * 8.0, bits * 1.001 + 48);
    EXPECT_EQ(Decode(bytes, idx), values);
}

TEST_F(RangeCoderTest, EmptyStringDecodesAsZeroBytes) {
    std::vector<int16_t> idx;
    for (int k = 0; k < 300; ++k) idx.push_back(static_cast<int16_t>(k % cdfs_.size()));
    std::vector<int32_t> fromEmpty(idx.size());
    RangeDecodeProcess(&config_, fromEmpty.data(), static_cast<int16_t>(idx.size()), idx.data(), nullptr, 0);
    const std::vector<uint8_t> zeros(4096, 0);
    EXPECT_EQ(fromEmpty, Decode(zeros, idx));
}

TEST_F(RangeCoderTest, StringEndingWithBaseZeroHasNoFinishingBytes) {
    // Symbol 0 never moves the base; one such symbol fits the first range.
    const std::vector<int16_t> idx = {4};
    const std::vector<int32_t> values = {offsets_[4]};
    const auto bytes = Encode(values, idx);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(Decode(bytes, idx), values);
}

// Writes the escape symbol of CDF i followed by the given escape digits.
std::vector<uint8_t> EscapeString(const std::vector<int32_t>& cdf, const std::vector<int>& digits) {
    std::vector<uint8_t> out(256);
    int16_t len = 0;
    RangeEncoderState s;
    InitRangeEncoderState(&s);
    const size_t esc = cdf.size() - 2;
    RangeEncodeSymbol(&s, cdf[esc], cdf[esc + 1], 16, out.data(), &len);
    for (int d : digits) RangeEncodeSymbol(&s, d, d + 1, 4, out.data(), &len);
    RangeEncodeFinish(&s, out.data(), &len);
    int16_t est = 0;
    RangeEncoderState e;
    InitRangeEncoderState(&e);
    RangeEncodeSymbolBrEst(&e, cdf[esc], cdf[esc + 1], 16, &est);
    for (int d : digits) RangeEncodeSymbolBrEst(&e, d, d + 1, 4, &est);
    RangeEncodeFinishBrEst(&e, &est);
    EXPECT_EQ(est, len);
    out.resize(static_cast<size_t>(len));
    return out;
}

TEST_F(RangeCoderTest, EscapeWithOverflowZeroAndOne) {
    const size_t i = 2;
    const int32_t L = static_cast<int32_t>(cdfs_[i].size());
    const std::vector<int16_t> idx = {static_cast<int16_t>(i)};
    // widths 0: the value at the escape's place.
    EXPECT_EQ(Decode(EscapeString(cdfs_[i], {0}), idx)[0], L - 2 + offsets_[i]);
    // widths 1, digit 1: overflow 1 is the value just below the range.
    EXPECT_EQ(Decode(EscapeString(cdfs_[i], {1, 1}), idx)[0], -1 + offsets_[i]);
    // The encoder writes exactly these digits for those values.
    EXPECT_EQ(Encode({L - 2 + offsets_[i]}, idx), EscapeString(cdfs_[i], {0}));
    EXPECT_EQ(Encode({-1 + offsets_[i]}, idx), EscapeString(cdfs_[i], {1, 1}));
}

TEST_F(RangeCoderTest, WidthsOf15AndMoreAreSeveralDigits) {
    const size_t i = 3;
    const int32_t L = static_cast<int32_t>(cdfs_[i].size());
    const std::vector<int16_t> idx = {static_cast<int16_t>(i)};
    std::mt19937 rng(1);
    for (int widths : {14, 15, 16, 17, 29, 30}) {
        std::vector<int> digits;
        for (int r = widths; r >= 15; r -= 15) digits.push_back(15);
        digits.push_back(widths % 15);
        uint32_t overflow = 0;
        for (int j = 0; j < widths; ++j) {
            const int d = static_cast<int>(rng() % 16);
            digits.push_back(d);
            // Digits past the eighth wrap onto the low ones (shift modulo 32).
            overflow |= static_cast<uint32_t>(d) << ((4 * j) % 32);
        }
        const int32_t expected = (overflow & 1)
                                     ? static_cast<int32_t>(0u - (overflow >> 1) - 1u) + offsets_[i]
                                     : static_cast<int32_t>((overflow >> 1) + static_cast<uint32_t>(L - 2)) + offsets_[i];
        EXPECT_EQ(Decode(EscapeString(cdfs_[i], digits), idx)[0], expected) << widths;
    }
}

// Dyadic CDFs: every interval is a power of two wide and starts at a multiple
// of its width. The coder's products are then exact, the range stays a power
// of two, and decoding is reading a prefix code most significant bit first:
// the symbol is the interval that holds the next 16 bits, and it takes as
// many bits as its interval is halvings below 65536. The escape digits, 16
// equal intervals at 4-bit precision, are plain 4-bit fields. So what any
// byte string decodes to can be read off its bits.
std::vector<int32_t> FromWidths(const std::vector<int32_t>& widths) {
    std::vector<int32_t> cdf = {0};
    for (int32_t w : widths) cdf.push_back(cdf.back() + w);
    return cdf;
}

// Bits of a byte string, most significant first; bits past its end are 0.
class BitString {
public:
    explicit BitString(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    uint32_t Peek(int n) const {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
            const size_t at = bit_ + static_cast<size_t>(k);
            const uint32_t b = at / 8 < bytes_.size() ? (bytes_[at / 8] >> (7 - at % 8)) & 1u : 0u;
            v = (v << 1) | b;
        }
        return v;
    }
    uint32_t Read(int n) {
        const uint32_t v = Peek(n);
        bit_ += static_cast<size_t>(n);
        return v;
    }
    void Skip(int n) { bit_ += static_cast<size_t>(n); }

private:
    const std::vector<uint8_t>& bytes_;
    size_t bit_ = 0;
};

// The symbol of a dyadic 16-bit CDF at the reader's place.
int ReadPrefixSymbol(BitString& bits, const std::vector<int32_t>& cdf) {
    const uint32_t u = bits.Peek(16);
    size_t k = 0;
    while (static_cast<uint32_t>(cdf[k + 1]) <= u) ++k;  // cdf[k] <= u < cdf[k + 1]
    int length = 16;
    for (int32_t w = cdf[k + 1] - cdf[k]; w > 1; w >>= 1) --length;
    bits.Skip(length);
    return static_cast<int>(k);
}

// One value: the symbol, or for the escape symbol the escape code (a run of
// 4-bit digit counts that goes on while a count is 15, then that many 4-bit
// digits, least significant first, of a number whose low bit is the sign),
// plus the CDF's offset, in 32-bit two's complement.
int32_t ReadPrefixValue(BitString& bits, const std::vector<int32_t>& cdf, int16_t offset) {
    const int64_t escape = static_cast<int64_t>(cdf.size()) - 2;
    int64_t v = ReadPrefixSymbol(bits, cdf);
    if (v == escape) {
        int64_t widths = 0;
        uint32_t d;
        // The decoder stops counting at 128 digits, far above the 16 a
        // 64-bit number needs, so that a corrupt run of ones ends.
        do {
            d = bits.Read(4);
            widths += d;
        } while (d == 15 && widths < 128);
        uint64_t overflow = 0;
        for (int64_t j = 0; j < widths; ++j) overflow |= static_cast<uint64_t>(bits.Read(4)) << ((4 * j) % 32);
        overflow &= 0xFFFFFFFFu;
        const int64_t half = static_cast<int64_t>(overflow / 2);
        v = (overflow % 2 == 1) ? -half - 1 : half + escape;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v + offset)));
}

class DyadicRangeCoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<int32_t> big = {32768, 16384, 0, 8192, 4096};
        for (int k = 0; k < 120; ++k) {
            big.push_back(32);
            if (k % 50 == 7) big.push_back(0);
        }
        big.push_back(0);
        for (int k = 0; k < 256; ++k) big.push_back(1);
        cdfs_ = {
            FromWidths({32768, 16384, 0, 8192, 8192}),  // 0, 10, (never), 110, escape 111
            FromWidths(std::vector<int32_t>(16, 4096)),  // 4-bit symbols, escape 1111
            FromWidths({1, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768}),
            FromWidths(big),                   // several hundred entries, codewords of 1 to 16 bits
            FromWidths({16384, 16384, 32768}),  // the shortest CDF: 00, 01, escape 1
        };
        offsets_ = {-2, 7, -100, 300, 0};
        for (const auto& c : cdfs_) {
            ASSERT_EQ(c.back(), 65536);
            for (size_t k = 0; k + 1 < c.size(); ++k) {
                const int32_t w = c[k + 1] - c[k];
                ASSERT_TRUE(w == 0 || ((w & (w - 1)) == 0 && c[k] % w == 0)) << k;
            }
        }
        ASSERT_EQ(Load(Section(cdfs_, offsets_), &config_, static_cast<uint16_t>(cdfs_.size())), 0);
    }
    void TearDown() override { DestroyRangeCoderConfig(&config_); }

    std::vector<int32_t> Decode(const std::vector<uint8_t>& bytes, const std::vector<int16_t>& idx) {
        std::vector<int32_t> out(idx.size(), 0x7777);
        RangeDecodeProcess(&config_, out.data(), static_cast<int16_t>(idx.size()), idx.data(),
                           bytes.empty() ? nullptr : bytes.data(), static_cast<uint16_t>(bytes.size()));
        return out;
    }

    // What the bits say, a CDF number outside the table taken as the nearest.
    std::vector<int32_t> ReadOff(const std::vector<uint8_t>& bytes, const std::vector<int16_t>& idx) {
        BitString bits(bytes);
        std::vector<int32_t> out;
        for (int16_t i : idx) {
            const int last = static_cast<int>(cdfs_.size()) - 1;
            const size_t k = static_cast<size_t>(std::min<int>(std::max<int>(i, 0), last));
            out.push_back(ReadPrefixValue(bits, cdfs_[k], offsets_[k]));
        }
        return out;
    }

    std::vector<std::vector<int32_t>> cdfs_;
    std::vector<int16_t> offsets_;
    RangeCoderConfig config_{};
};

TEST_F(DyadicRangeCoderTest, DecodesHandWorkedBitStrings) {
    // 10|110|111 0001 0011|0: symbols 1 and 3; an escape with one digit,
    // 3 (odd: -(3 >> 1) - 1 = -2); symbol 0; each plus the offset -2.
    EXPECT_EQ(Decode({0xB7, 0x13}, {0, 0, 0, 0}), (std::vector<int32_t>{-1, 1, -4, -2}));
    // 0000 0000 0000 0001: symbol 1 of the 1, 1, 2, 4 .. CDF; then 1: its
    // escape, digit count 0000: the escape's own place 16; offset -100.
    EXPECT_EQ(Decode({0x00, 0x01, 0x80}, {2, 2}), (std::vector<int32_t>{-99, -84}));
    // 4-bit symbols A, 5; F: the escape, digit counts F and 0, then fifteen
    // digits 1 (the ninth and later land on the first eight again:
    // 0x11111111, odd: -0x08888888 - 1); then symbol 0; offset 7.
    EXPECT_EQ(Decode({0xA5, 0xFF, 0x01, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x00}, {1, 1, 1, 1}),
              (std::vector<int32_t>{17, 12, -0x08888889 + 7, 7}));
    // An empty string reads as zeros; CDF numbers -7 and 99 are CDFs 0 and 4.
    EXPECT_EQ(Decode({}, {-7, 99, 2}), (std::vector<int32_t>{-2, 0, -100}));
    // 01|1|0000|0 and a missing 0: symbol 1, the escape with digit count 0
    // (its own place, 2), symbol 0.
    EXPECT_EQ(Decode({0x60}, {4, 4, 99}), (std::vector<int32_t>{1, 2, 0}));
}

TEST_F(DyadicRangeCoderTest, AnyStringDecodesAsItsBits) {
    // Random, all-ones and escape-heavy strings, some cut short, with CDF
    // numbers inside and outside the table: every value must be what the bits
    // say, and nothing may be read past the string (ASan checks the reads).
    std::mt19937 rng(21);
    for (int trial = 0; trial < 600; ++trial) {
        std::vector<uint8_t> bytes(rng() % 65);
        for (auto& b : bytes)
            b = trial % 3 == 0 ? 0xFF : static_cast<uint8_t>(trial % 3 == 1 ? rng() : 0xF0 | rng());
        std::vector<int16_t> idx(1 + rng() % 200);
        for (auto& k : idx) k = static_cast<int16_t>(static_cast<int>(rng() % 15) - 5);
        ASSERT_EQ(Decode(bytes, idx), ReadOff(bytes, idx)) << trial;
    }
}

// Intervals that are not powers of two: products are truncated, and the
// range renormalises when it falls to 65536 or below. Worked through the
// register arithmetic of the coder (32-bit registers, 64-bit products) for
// K = {0, 256, 456, 65536} and T = {0, 21845, 43691, 65536}:
// K reads the first 16 bits 0x0001 (< 256): symbol 0, range 256 << 16;
// K then reads 0x0100 (bits 8 to 23): symbol 1, base 65536, range
// 200 * 256 = 51200, which renormalises to base 0 (the carry leaves 32 bits)
// and range 51200 << 16 over the bytes 2 to 5; T then reads
// 0x00E28E5F / 51200 = 289 (< 21845): symbol 0, range 51200 * 21845; and so on.
TEST(RangeCoderWorkedExample, TruncatedProductsAndRenormalisation) {
    const std::vector<std::vector<int32_t>> cdfs = {{0, 21845, 43691, 65536}, {0, 256, 456, 65536}};
    RangeCoderConfig config{};
    ASSERT_EQ(Load(Section(cdfs, {0, 0}), &config, 2), 0);
    const std::vector<uint8_t> bytes = {0x00, 0x01, 0x00, 0xE2, 0x8E, 0x5F, 0x90, 0xED, 0x87, 0x29, 0xA3, 0x97};
    const std::vector<int16_t> idx = {1, 1, 0, 1, 1, 0, 0, 0, 1, 0};
    std::vector<int32_t> out(idx.size());
    RangeDecodeProcess(&config, out.data(), static_cast<int16_t>(idx.size()), idx.data(), bytes.data(),
                       static_cast<uint16_t>(bytes.size()));
    EXPECT_EQ(out, (std::vector<int32_t>{0, 1, 0, 2, 6, 1, 1, 0, 0, 0}));
    DestroyRangeCoderConfig(&config);
}

TEST_F(RangeCoderTest, OutOfTableCdfNumbersUseTheNearestCdf) {
    const std::vector<int32_t> values = {offsets_[0] + 1, offsets_.back() + 7};
    const auto bytes = Encode(values, {0, static_cast<int16_t>(cdfs_.size() - 1)});
    EXPECT_EQ(Decode(bytes, {-3, 99}), values);
}

struct BadSection {
    const char* name;
    std::vector<std::vector<int32_t>> cdfs;
    size_t truncateBy;
};

class RangeCoderBadSection : public ::testing::TestWithParam<BadSection> {};

TEST_P(RangeCoderBadSection, IsRefused) {
    const auto& p = GetParam();
    std::vector<uint8_t> bytes = Section(p.cdfs, std::vector<int16_t>(p.cdfs.size(), 0));
    bytes.resize(bytes.size() - p.truncateBy);
    RangeCoderConfig config{};
    EXPECT_EQ(Load(bytes, &config, static_cast<uint16_t>(p.cdfs.size())), -1);
    EXPECT_EQ(config.numCdfs, 0);
    EXPECT_EQ(config.cdf, nullptr);
    DestroyRangeCoderConfig(&config);
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, RangeCoderBadSection,
    ::testing::Values(BadSection{"truncated", {MakeCdf(5, 1), MakeCdf(9, 1)}, 1},
                      BadSection{"only_lengths", {MakeCdf(5, 1), MakeCdf(9, 1)}, 4 * 17},
                      BadSection{"three_entries", {{0, 30000, 65536}}, 0},
                      BadSection{"not_from_zero", {{1, 30000, 40000, 65536}}, 0},
                      BadSection{"decreasing", {{0, 30000, 20000, 65536}}, 0},
                      BadSection{"not_to_65536", {{0, 30000, 40000, 65535}}, 0},
                      BadSection{"beyond_65536", {{0, 30000, 70000, 70000}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangeCoderConfigLoad, ZeroCdfsReadsNothing) {
    RangeCoderConfig config{};
    uint8_t byte = 0x5A;
    FILE* f = fmemopen(&byte, 1, "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(InitRangeCoderConfig(f, &config, 0), 0);
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
    EXPECT_EQ(config.precision, 16);
    EXPECT_EQ(config.numCdfs, 0);
    DestroyRangeCoderConfig(&config);
}

}  // namespace
