// Kernel-check harness: runs a reference (portable) kernel and an optimised
// twin on the same random inputs and demands bit-identical results, with the
// memory around every output left untouched. It also times both.
//
// A check is written as a loop of random cases. For each case the test builds
// its inputs once, gives the reference and the optimised kernel their own
// output Buffer (same size, same poison fill), calls both and hands the two
// outputs to Checker::compare.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace kcheck {

// xorshift64*: fast, seedable, the same sequence on every architecture.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}

    uint32_t u32() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
    }
    // Uniform in [lo, hi], both ends included.
    int range(int lo, int hi) {
        return lo + static_cast<int>(u32() % static_cast<uint32_t>(hi - lo + 1));
    }
    bool chance(int percent) { return static_cast<int>(u32() % 100) < percent; }

    // A sample of `bits` significant bits (signed types: that many bits
    // including the sign), with the extremes much more likely than uniform,
    // since overflow and saturation bugs live there.
    template <class T>
    T sample(int bits = 8 * static_cast<int>(sizeof(T))) {
        static_assert(std::is_integral<T>::value, "integral sample types only");
        int64_t lo, hi;
        if (std::is_signed<T>::value) {
            hi = (int64_t{1} << (bits - 1)) - 1;
            lo = -hi - 1;
        } else {
            lo = 0;
            hi = bits >= 63 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << bits) - 1;
        }
        switch (u32() & 7) {
        case 0: return static_cast<T>(lo);
        case 1: return static_cast<T>(hi);
        default: {
            uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
            uint64_t r = (uint64_t{u32()} << 32) | u32();
            return static_cast<T>(lo + static_cast<int64_t>(span ? r % span : r));
        }
        }
    }

private:
    uint64_t state_;
};

// Seed for a check: KCHECK_SEED from the environment, or a fixed default so
// that a failure in CI reproduces by itself.
uint64_t seed_from_env(uint64_t fallback = 0x5EEDull);

// A typed buffer with guard zones on both sides and an optional misaligned
// start. Guards and the payload start out poisoned with a byte pattern, so a
// kernel that writes outside its contract is caught by guards_intact(), and one
// that skips an element it should write is caught by the comparison.
template <class T>
class Buffer {
public:
    static constexpr size_t kGuardBytes = 64;
    static constexpr uint8_t kPoison = 0xA5;

    explicit Buffer(size_t count, size_t misalign_bytes = 0)
        : count_(count), offset_(kGuardBytes + misalign_bytes),
          storage_(offset_ + count * sizeof(T) + kGuardBytes + alignof(std::max_align_t)) {
        std::memset(storage_.data(), kPoison, storage_.size());
        // Align the payload's base so that misalign_bytes alone decides the
        // alignment seen by the kernel.
        uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
        uintptr_t aligned = (base + 63) & ~uintptr_t{63};
        shift_ = aligned - base;
        if (shift_ + offset_ + count * sizeof(T) + kGuardBytes > storage_.size())
            storage_.resize(shift_ + offset_ + count * sizeof(T) + kGuardBytes, kPoison);
    }

    T* data() { return reinterpret_cast<T*>(storage_.data() + shift_ + offset_); }
    const T* data() const { return reinterpret_cast<const T*>(storage_.data() + shift_ + offset_); }
    size_t size() const { return count_; }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }

    template <class Gen>
    void fill(Gen&& gen) {
        for (size_t i = 0; i < count_; ++i) data()[i] = gen();
    }

    // True when nothing was written into the guard zone on either side.
    bool guards_intact() const {
        const uint8_t* p = storage_.data() + shift_;
        for (size_t i = 0; i < offset_; ++i)
            if (p[i] != kPoison) return false;
        const uint8_t* tail = p + offset_ + count_ * sizeof(T);
        for (size_t i = 0; i < kGuardBytes; ++i)
            if (tail[i] != kPoison) return false;
        return true;
    }

private:
    size_t count_;
    size_t offset_;
    size_t shift_ = 0;
    std::vector<uint8_t> storage_;
};

// A 2-D block of `width` x `height` elements, rows `stride` elements apart,
// with guard zones on every side: the gap of stride - width elements between
// two rows (right of one row, left of the next; stride 0 takes width + pad, a
// gap of `pad`), `pad` elements before the first and after the last row, and
// `padRows` whole poisoned rows above and below. A kernel that writes into
// the gap between rows, before a row's start or past the block is caught by
// guards_intact(); Checker::compare reports such a failure and any
// difference row by row.
template <class T>
class Buffer2D {
public:
    static constexpr uint8_t kPoison = Buffer<T>::kPoison;

    Buffer2D(size_t width, size_t height, size_t stride = 0, size_t pad = 16, size_t padRows = 2,
             size_t misalign_bytes = 0)
        : width_(width), height_(height), stride_(stride == 0 ? width + pad : stride < width ? width : stride),
          pad_(pad),
          padRows_(padRows),
          // pad elements before the first row's start, then every row (with
          // its gap) plus pad past the last row's end.
          flat_(pad + (height + 2 * padRows) * stride_ + pad, misalign_bytes) {}

    // The block's first element; row y starts at data() + y * stride().
    T* data() { return flat_.data() + pad_ + padRows_ * stride_; }
    const T* data() const { return flat_.data() + pad_ + padRows_ * stride_; }
    T* row(size_t y) { return data() + y * stride_; }
    const T* row(size_t y) const { return data() + y * stride_; }
    T& at(size_t x, size_t y) { return row(y)[x]; }
    const T& at(size_t x, size_t y) const { return row(y)[x]; }
    size_t width() const { return width_; }
    size_t height() const { return height_; }
    size_t stride() const { return stride_; }

    template <class Gen>
    void fill(Gen&& gen) {
        for (size_t y = 0; y < height_; ++y)
            for (size_t x = 0; x < width_; ++x) at(x, y) = gen();
    }

    // Copies a width x height source block, rows `srcStride` elements apart,
    // into the block; the guards keep their poison. For kernels that work in
    // place or read their block before writing it: the reference and the
    // form under test then start from the same content.
    void load(const T* src, size_t srcStride) {
        for (size_t y = 0; y < height_; ++y) std::memcpy(row(y), src + y * srcStride, width_ * sizeof(T));
    }

    // Whether element (x, y) of the whole area (-padRows <= y < height +
    // padRows, -pad <= x < stride - width + pad beyond the row) lies outside
    // the block.
    bool inBlock(ptrdiff_t x, ptrdiff_t y) const {
        return x >= 0 && y >= 0 && x < ptrdiff_t(width_) && y < ptrdiff_t(height_);
    }

    // True when every element outside the block still holds the poison.
    bool guards_intact() const { return firstGuardHit(nullptr, nullptr); }

    // Row and column (relative to the block's origin) of the first guard
    // element written, in memory order; false when there is none.
    bool firstGuardHit(ptrdiff_t* x, ptrdiff_t* y) const {
        if (!flat_.guards_intact()) {
            if (x) *x = -1;
            if (y) *y = -ptrdiff_t(padRows_) - 1;
            return false;
        }
        const uint8_t* base = reinterpret_cast<const uint8_t*>(flat_.data());
        const size_t total = flat_.size();
        for (size_t i = 0; i < total; ++i) {
            // Position relative to the block's origin, rows rounded down.
            const ptrdiff_t s = ptrdiff_t(stride_);
            const ptrdiff_t rel = ptrdiff_t(i) - ptrdiff_t(pad_ + padRows_ * stride_);
            const ptrdiff_t ry = rel >= 0 ? rel / s : -((-rel + s - 1) / s);
            const ptrdiff_t rx = rel - ry * s;
            if (inBlock(rx, ry)) continue;
            const uint8_t* e = base + i * sizeof(T);
            for (size_t b = 0; b < sizeof(T); ++b)
                if (e[b] != kPoison) {
                    if (x) *x = rx;
                    if (y) *y = ry;
                    return false;
                }
        }
        return true;
    }

private:
    size_t width_, height_, stride_, pad_, padRows_;
    Buffer<T> flat_;
};

// Collects the failures of one kernel's check.
class Checker {
public:
    explicit Checker(std::string kernel) : kernel_(std::move(kernel)) {}

    // Compares two outputs element by element and checks both guard zones.
    // `what` describes the case (sizes, strides, parameters) for the report.
    template <class T>
    bool compare(const Buffer<T>& ref, const Buffer<T>& opt, const std::string& what) {
        ++cases_;
        if (!opt.guards_intact()) return fail(what, "optimised kernel wrote outside its output");
        if (!ref.guards_intact()) return fail(what, "reference kernel wrote outside its output");
        if (ref.size() != opt.size()) return fail(what, "output sizes differ");
        for (size_t i = 0; i < ref.size(); ++i) {
            if (std::memcmp(&ref[i], &opt[i], sizeof(T)) != 0) {
                std::ostringstream s;
                s << "first mismatch at element " << i << ": reference "
                  << +ref[i] << ", optimised " << +opt[i];
                return fail(what, s.str());
            }
        }
        return true;
    }

    // compare() for 2-D blocks: every guard element around and between the
    // rows, then the block. A failure lists, row by row, the columns that
    // differ ('.' same, 'x' differs; the first rows that differ, at most 64
    // columns each), so a fault at one edge or in one column shows at once.
    template <class T>
    bool compare(const Buffer2D<T>& ref, const Buffer2D<T>& opt, const std::string& what) {
        ++cases_;
        ptrdiff_t gx = 0, gy = 0;
        if (!opt.firstGuardHit(&gx, &gy)) {
            std::ostringstream s;
            s << "optimised kernel wrote outside its block, first at column " << gx << ", row " << gy;
            return fail(what, s.str());
        }
        if (!ref.firstGuardHit(&gx, &gy)) {
            std::ostringstream s;
            s << "reference kernel wrote outside its block, first at column " << gx << ", row " << gy;
            return fail(what, s.str());
        }
        if (ref.width() != opt.width() || ref.height() != opt.height()) return fail(what, "block sizes differ");
        std::ostringstream map;
        int rowsShown = 0;
        bool first = true;
        for (size_t y = 0; y < ref.height(); ++y) {
            bool rowDiffers = false;
            for (size_t x = 0; x < ref.width(); ++x)
                if (std::memcmp(&ref.at(x, y), &opt.at(x, y), sizeof(T)) != 0) {
                    if (first) {
                        map << "first mismatch at (" << x << ", " << y << "): reference " << +ref.at(x, y)
                            << ", optimised " << +opt.at(x, y) << "; rows that differ:";
                        first = false;
                    }
                    rowDiffers = true;
                    break;
                }
            if (!rowDiffers || rowsShown >= 8) continue;
            ++rowsShown;
            map << "\n  row " << y << ": ";
            for (size_t x = 0; x < ref.width() && x < 64; ++x)
                map << (std::memcmp(&ref.at(x, y), &opt.at(x, y), sizeof(T)) != 0 ? 'x' : '.');
        }
        if (first) return true;
        return fail(what, map.str());
    }

    bool ok() const { return failures_ == 0; }
    int cases() const { return cases_; }
    int failures() const { return failures_; }
    // The first few failures, one per line.
    const std::string& report() const { return report_; }

private:
    bool fail(const std::string& what, const std::string& why) {
        if (++failures_ <= 5) report_ += kernel_ + ": " + what + ": " + why + "\n";
        return false;
    }

    std::string kernel_;
    std::string report_;
    int cases_ = 0;
    int failures_ = 0;
};

// Slot coverage of a NEON table, counted as checkasm counts it. A check that
// runs each slot of the portable table against the same slot of the NEON
// table passes by itself where the two hold the same function; this finds
// those slots. Both tables are walked as pointer-sized words; words that are
// null in `portable` are not kernels and are skipped. `byDesign` lists the
// slots meant to stay portable (kept in one place per table family).
struct Coverage {
    size_t slots = 0;             // non-null words of the portable table
    std::vector<size_t> portable; // slots whose NEON-table word is the portable one
    std::string line;             // "<table>: N slots, M NEON forms, K portable (slots ...)"
    // One line per portable slot that `byDesign` does not list, and per
    // listed slot that has a NEON form (the list must follow the table).
    std::vector<std::string> problems;
};
Coverage neon_coverage(const void* const* portable, const void* const* neon, size_t words,
                       const std::string& table, const std::vector<size_t>& byDesign);

template <class Table>
Coverage neon_coverage(const Table& portable, const Table& neon, const std::string& table,
                       const std::vector<size_t>& byDesign) {
    static_assert(std::is_trivially_copyable<Table>::value && sizeof(Table) % sizeof(void*) == 0,
                  "a table of pointer-sized words");
    std::vector<const void*> p(sizeof(Table) / sizeof(void*)), n(p.size());
    std::memcpy(p.data(), &portable, sizeof(Table));
    std::memcpy(n.data(), &neon, sizeof(Table));
    return neon_coverage(p.data(), n.data(), p.size(), table, byDesign);
}

// Mean nanoseconds per call of f over at least `min_calls` calls and ~20 ms.
template <class F>
double time_per_call(F&& f, int min_calls = 64) {
    using clock = std::chrono::steady_clock;
    for (int i = 0; i < 4; ++i) f();  // warm caches
    long calls = 0;
    auto start = clock::now();
    auto now = start;
    do {
        for (int i = 0; i < min_calls; ++i) f();
        calls += min_calls;
        now = clock::now();
    } while (now - start < std::chrono::milliseconds(20));
    return std::chrono::duration<double, std::nano>(now - start).count() / calls;
}

// Times both kernels on one prepared case and prints a line
// "<kernel>: reference <ns> ns, optimised <ns> ns (<x> x)". Runs only when
// KCHECK_BENCH is set, so the suite stays fast; returns whether it ran.
template <class Ref, class Opt>
bool bench(const std::string& kernel, Ref&& ref, Opt&& opt) {
    const char* on = std::getenv("KCHECK_BENCH");
    if (!on || !*on || *on == '0') return false;
    double r = time_per_call(ref);
    double o = time_per_call(opt);
    std::printf("%s: reference %.1f ns, optimised %.1f ns (%.2f x)\n", kernel.c_str(), r, o,
                o > 0 ? r / o : 0.0);
    return true;
}

}  // namespace kcheck
