// The convolver against direct convolution in double precision, and the unit
// impulse identity.
#include <fftconvolver/ConvolverBank.h>
#include <fftconvolver/TwoStageFFTConvolver.h>

#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace {

// Under the sanitizers the long signals are cut: the reference convolution is
// the cost, and the checks stay the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kMaxSignal = 5000;
#else
// Longer than any signal used here, so std::min against it leaves every length alone; 1 << 30
// still fits in an int before the conversion.
constexpr size_t kMaxSignal = 1 << 30;
#endif

// Plain time-domain sum, one output per input sample: what would ring on after the input ends is
// dropped, as a streaming convolver has not output it yet either. The bound k <= n stops the
// unsigned n - k from wrapping and treats input before the start as zero. For x = {1, 2} and h =
// {3, 4} it gives {3, 2*3 + 1*4} = {3, 10}. An empty h gives zeros.
std::vector<double> directConvolution(const std::vector<float>& x, const std::vector<float>& h) {
    std::vector<double> y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n)
        for (size_t k = 0; k < h.size() && k <= n; ++k) y[n] += static_cast<double>(h[k]) * x[n - k];
    return y;
}

// calls is cycled through by index modulo its size, so it must not be empty, and it needs a
// nonzero entry or the processing loop would never advance.
struct Case {
    size_t head, tail, taps, total;
    std::vector<size_t> calls;  // call lengths, repeated
};

class ConvolverVsDirect : public ::testing::TestWithParam<Case> {};

TEST_P(ConvolverVsDirect, MatchesDoublePrecisionDirectConvolution) {
    Case c = GetParam();
    c.total = std::min(c.total, kMaxSignal);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::vector<float> h(c.taps), x(c.total);
    // &v - h.data() is the tap index, so the noise decays by a factor e every 2000 taps; at tap
    // 13000 the envelope is still about 0.0015.
    for (auto& v : h) v = u(rng) * std::exp(-static_cast<float>(&v - h.data()) / 2000.f);
    for (auto& v : x) v = u(rng);
    fftconvolver::TwoStageFFTConvolver conv;
    ASSERT_TRUE(conv.init(c.head, c.tail, h.data(), h.size()));
    std::vector<float> y(c.total);
    size_t pos = 0, k = 0;
    // Call lengths need not match the blocks. With a head of 256 and calls 1, 7, 240, 513, the
    // fourth call starts at sample 248 and is split inside process into 8, 256 and 249 samples.
    while (pos < c.total) {
        size_t n = std::min(c.calls[k++ % c.calls.size()], c.total - pos);
        conv.process(x.data() + pos, y.data() + pos, n);
        pos += n;
    }
    std::vector<double> ref = directConvolution(x, h);
    double peak = 0, err = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        peak = std::max(peak, std::fabs(ref[i]));
        err = std::max(err, std::fabs(ref[i] - y[i]));
    }
    // The bound scales with the loudest reference sample, since float rounding grows with the
    // signal; the constant term keeps it above zero for a silent reference.
    EXPECT_LT(err, 1e-5 * peak + 1e-6) << "peak " << peak;
}

// The first stage holds 8 head blocks of taps. With a head of 256, 255 taps fill one partition and
// 257 need two, while 13000 leave 10952 taps for the second stage, six partitions of 2048. A head
// of 200 is rounded up to 256.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvolverVsDirect,
    ::testing::Values(Case{256, 12768, 1, 3000, {240}}, Case{256, 12768, 255, 3000, {240}},
                      Case{256, 12768, 257, 5000, {1, 7, 240, 513, 1000}},
                      Case{256, 12768, 13000, 20000, {240}}, Case{64, 64, 300, 4000, {64, 100, 3}},
                      Case{200, 1000, 1000, 4000, {1024}},
                      // Responses past 8 head blocks take the second stage.
                      Case{64, 64, 3000, 6000, {1, 7, 100, 513, 64}},
                      Case{256, 12768, 13000, 20000, {1000, 3, 241}}));

// The trailing zeros are trimmed by init, so one tap in one partition remains of the 700, which
// would otherwise take three. Calls of 240 against blocks of 256 make most blocks complete in the
// middle of a call, so a delay or a lost overlap would show up as a mismatch.
TEST(Convolver, UnitImpulseReproducesTheInputWithoutDelay) {
    std::vector<float> h(700, 0.f);
    h[0] = 1.f;
    h[699] = 0.f;
    fftconvolver::TwoStageFFTConvolver conv;
    ASSERT_TRUE(conv.init(256, 12768, h.data(), h.size()));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::vector<float> x(2000), y(2000);
    for (auto& v : x) v = u(rng);
    for (size_t pos = 0; pos < x.size(); pos += 240) {
        size_t n = std::min<size_t>(240, x.size() - pos);
        conv.process(x.data() + pos, y.data() + pos, n);
    }
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-6) << i;
}

TEST(Convolver, InPlaceProcessingAndReset) {
    std::vector<float> h = {0.f, 0.5f, 0.25f};
    fftconvolver::TwoStageFFTConvolver conv;
    ASSERT_TRUE(conv.init(4, 4, h.data(), h.size()));
    std::vector<float> buf = {1.f, 0.f, 0.f, 0.f, 0.f, 2.f};
    conv.process(buf.data(), buf.data(), buf.size());
    const float expect[] = {0.f, 0.5f, 0.25f, 0.f, 0.f, 0.f};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(buf[i], expect[i], 1e-6) << i;
    conv.reset();
    std::vector<float> one = {0.f, 0.f};
    conv.process(one.data(), one.data(), 2);
    EXPECT_NEAR(one[0], 0.f, 1e-7);  // the 2 of the last call is forgotten
    EXPECT_NEAR(one[1], 0.f, 1e-7);
}

// An all-zero response is trimmed to no taps, which init accepts with both stages unused. Silence
// is then written by memset rather than computed, hence the exact comparisons.
TEST(Convolver, EmptyResponseGivesSilenceAndBadBlocksAreRefused) {
    fftconvolver::TwoStageFFTConvolver conv;
    std::vector<float> zeros(10, 0.f);
    ASSERT_TRUE(conv.init(256, 1024, zeros.data(), zeros.size()));
    std::vector<float> x(300, 1.f);
    conv.process(x.data(), x.data(), x.size());
    for (float v : x) ASSERT_EQ(v, 0.f);
    EXPECT_FALSE(conv.init(0, 1024, zeros.data(), zeros.size()));
    // The tail size must be at least the head size once both are rounded up to powers of two.
    EXPECT_FALSE(conv.init(512, 256, zeros.data(), zeros.size()));
    // Refused, or never set up: silence.
    std::vector<float> y(300, 1.f);
    // The failed init has already dropped the earlier setup and left zero outputs, which makes
    // process fill the buffer with zeros; the ones in y show that it really writes.
    conv.process(y.data(), y.data(), y.size());
    for (float v : y) ASSERT_EQ(v, 0.f);
    fftconvolver::TwoStageFFTConvolver fresh;
    std::fill(y.begin(), y.end(), 1.f);
    fresh.process(y.data(), y.data(), y.size());
    for (float v : y) ASSERT_EQ(v, 0.f);
}

// A bank of three inputs into two outputs (routes of different lengths, one
// past the second stage, one empty, one output fed twice by the same input)
// against the sum of direct convolutions in double; the outputs written over
// two of the inputs.
TEST(ConvolverBank, RoutesSumAsDirectConvolutions) {
    const size_t total = std::min<size_t>(9000, kMaxSignal);
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    // With a head of 64 the second stage starts at tap 512. The 2049-tap route leaves 1537 taps
    // there, so its fourth partition holds a single tap; 700 taps leave just one partition, and
    // 300 stay in the first stage.
    struct R {
        size_t input, output, taps;
    } table[] = {{0, 0, 2500}, {1, 0, 300}, {2, 1, 1}, {0, 1, 2049}, {2, 1, 700}, {1, 1, 0}};
    std::vector<std::vector<float>> irs;
    std::vector<fftconvolver::ConvolverBank::Route> routes;
    for (const R& r : table) {
        std::vector<float> h(r.taps);
        for (auto& v : h) v = u(rng) * std::exp(-static_cast<float>(&v - h.data()) / 800.f);
        irs.push_back(h);
    }
    // Each route holds a bare pointer into irs, which must stay alive until init has turned the
    // taps into spectra. The empty response may have a null pointer, accepted because its length
    // is 0.
    for (size_t k = 0; k < irs.size(); ++k) {
        fftconvolver::ConvolverBank::Route route;
        route.input = table[k].input;
        route.output = table[k].output;
        route.ir = irs[k].data();
        route.irLen = irs[k].size();
        routes.push_back(route);
    }
    std::vector<std::vector<float>> x(3, std::vector<float>(total));
    for (auto& plane : x)
        for (auto& v : plane) v = u(rng);
    std::vector<std::vector<double>> ref(2, std::vector<double>(total, 0.0));
    for (size_t k = 0; k < irs.size(); ++k) {
        if (irs[k].empty()) continue;
        std::vector<double> y = directConvolution(x[table[k].input], irs[k]);
        for (size_t i = 0; i < total; ++i) ref[table[k].output][i] += y[i];
    }
    fftconvolver::ConvolverBank bank;
    ASSERT_TRUE(bank.init(64, 64, 3, 2, routes.data(), routes.size()));
    // Input 0 also feeds output 1, so writing output 0 over it would corrupt that route if the
    // bank did not copy every input piece first.
    std::vector<std::vector<float>> io = x;  // outputs land on inputs 0 and 1
    const size_t calls[] = {240, 1, 63, 513, 100};
    size_t pos = 0, k = 0;
    while (pos < total) {
        const size_t n = std::min(calls[k++ % 5], total - pos);
        const float* in[3] = {io[0].data() + pos, io[1].data() + pos, io[2].data() + pos};
        float* out[2] = {io[0].data() + pos, io[1].data() + pos};
        bank.process(in, out, n);
        pos += n;
    }
    for (int o = 0; o < 2; ++o) {
        double peak = 0, err = 0;
        for (size_t i = 0; i < total; ++i) {
            peak = std::max(peak, std::fabs(ref[o][i]));
            err = std::max(err, std::fabs(ref[o][i] - io[o][i]));
        }
        EXPECT_LT(err, 1e-5 * peak + 1e-6) << "output " << o << " peak " << peak;
    }
}

TEST(ConvolverBank, RefusesRoutesOutOfRange) {
    std::vector<float> h(10, 1.f);
    fftconvolver::ConvolverBank::Route r;
    r.ir = h.data();
    r.irLen = h.size();
    fftconvolver::ConvolverBank bank;
    r.input = 2;
    EXPECT_FALSE(bank.init(64, 64, 2, 2, &r, 1));
    // Back in range, so that only the output index can cause the next refusal.
    r.input = 0;
    r.output = 2;
    EXPECT_FALSE(bank.init(64, 64, 2, 2, &r, 1));
    // The last valid index; the same bank must still accept a good setup after two refusals.
    r.output = 1;
    EXPECT_TRUE(bank.init(64, 64, 2, 2, &r, 1));
}

}  // namespace

// Other plug-ins in the player plan FFTW transforms under locks of their own;
// convolvers set up at the same time must still come out right.
TEST(Convolver, SetUpWhileAnotherFftwUserPlans) {
    // This thread plans without the convolver's own mutex, so only FFTW's internal planner locking
    // keeps the two apart. The transforms are in place, needing size + 2 floats, and sizes run
    // from 64 to 4096, which buf covers.
    std::atomic<bool> done{false};
    std::thread other([&] {
        std::vector<float> buf(2 * 4096 + 2);
        int n = 0;
        while (!done.load()) {
            const int size = 64 << (n++ % 7);
            fftwf_plan p = fftwf_plan_dft_r2c_1d(size, buf.data(), reinterpret_cast<fftwf_complex*>(buf.data()),
                                                 FFTW_ESTIMATE);
            if (p) fftwf_destroy_plan(p);
        }
    });
    std::vector<std::thread> users;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop changes it while the threads run. Failures go
        // into an atomic counter that is checked once all threads have joined.
        users.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            std::uniform_real_distribution<float> u(-1.f, 1.f);
            for (int round = 0; round < 40; ++round) {
                // Only the first 600 taps can affect 600 samples. The second stage is heard just
                // with a head of 64, from sample 512 on; for 128 and 256 it would start at 1024
                // and 2048.
                std::vector<float> h(1 + rng() % 3000), x(600), y(600);
                for (auto& v : h) v = u(rng) * 0.05f;
                for (auto& v : x) v = u(rng);
                fftconvolver::TwoStageFFTConvolver conv;
                if (!conv.init(64 << (round % 3), 12768, h.data(), h.size())) {
                    ++wrong;
                    continue;
                }
                conv.process(x.data(), y.data(), x.size());
                std::vector<double> ref = directConvolution(x, h);
                for (size_t i = 0; i < ref.size(); ++i)
                    if (std::fabs(ref[i] - y[i]) > 1e-4) {
                        ++wrong;
                        break;
                    }
            }
        });
    }
    for (auto& u : users) u.join();
    // Set only after the users have finished, so planning goes on beside all their setups; joining
    // the other thread before this would wait forever.
    done = true;
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}
