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
