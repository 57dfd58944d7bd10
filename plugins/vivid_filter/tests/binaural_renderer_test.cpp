/*
 * Drives the renderer through its audio_ calls: create a context, initialize it, add sources,
 * submit one block for each source, then take one stereo block that mixes what was submitted. The
 * expected output comes from a formula, from a second route through the same calls, or from a
 * reference chain of encoder, rotator and decoder kept beside the context. Initialization has to
 * come before sources are added, and position, gain and listener settings are made before the
 * submissions they should affect. Sources, encoder state and filter tails live in the context, so
 * unrelated renders use separate contexts. The last tests add sources on other threads while
 * blocks are submitted and taken.
 */
#include "binaural_renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ambisonic_binaural_decoder.h"
#include "ambisonic_encoder.h"
#include "ambisonic_rotator.h"
#include "vivid_renderer/spherical_harmonics.h"

namespace binaural_renderer_test {
namespace {

// The block length every Context is created with. A source submission must have exactly this
// length; the tails test shows twice as many frames being refused.
constexpr size_t kFrames = 256;
constexpr size_t kRate = 48000;

// Owns one initialized context for the length of a scope. The checks are EXPECT because the ASSERT
// macros return from the function, which a constructor cannot do. Don't copy it: both copies would
// destroy the same pointer.
struct Context {
  explicit Context(int order = 1) {
    EXPECT_EQ(audio_create_context(&c, order, kFrames, kRate), AUDIO_OK);
    EXPECT_EQ(audio_initialize_context(c), AUDIO_OK);
  }
  // Checking the result here makes each test that uses this struct also a test of teardown.
  ~Context() { EXPECT_EQ(audio_destroy(c), AUDIO_OK); }
  // Starts as null so that, if creation sets nothing, the destructor passes null and reports
  // AUDIO_INVALID_ARGUMENT instead of using an indeterminate pointer.
  audio_context* c = nullptr;
};

// One block of values from -1 up to 1. Equal seeds give equal blocks within a run, so a test can
// rebuild the input another function submitted. The sequence of uniform_real_distribution differs
// between standard libraries, so don't compare against stored numbers.
std::vector<float> noise(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(kFrames);
  for (float& x : v) x = u(rng);
  return v;
}

// Sums of squared samples for each ear, not amplitudes.
struct Ears {
  double left = 0, right = 0;
  // Uses 10 * log10 because the values are energies: four times the energy on the left gives about
  // +6 dB, four times on the right about -6 dB. Two silent ears give NaN, which fails both
  // EXPECT_GT and EXPECT_LT.
  double db() const { return 10 * std::log10(left / right); }
};

// Even indices are left, odd ones right. Each sample is widened before squaring, so the sum does
// not gather single-precision rounding.
Ears energy(const std::vector<float>& interleaved) {
  Ears e;
  for (size_t i = 0; i < interleaved.size() / 2; ++i) {
    e.left += double(interleaved[2 * i]) * interleaved[2 * i];
    e.right += double(interleaved[2 * i + 1]) * interleaved[2 * i + 1];
  }
  return e;
}

// Renders `blocks` blocks of one source at `position` and returns the output.
std::vector<float> renderSource(int order, const float position[3], float gain, int blocks,
                                source_mode mode = SOURCE_SPATIALISED) {
  // A fresh context for each call, so two results differ only by the arguments and carry no tail
  // or gain from an earlier render.
  Context ctx(order);
  int id = -1;
  EXPECT_EQ(audio_add_source(ctx.c, mode, position, &id, false), AUDIO_OK);
  EXPECT_EQ(audio_set_source_gain(ctx.c, id, gain), AUDIO_OK);
  std::vector<float> all;
  for (int b = 0; b < blocks; ++b) {
    // Block b is noise(b + 1). The direct source test relies on this when it rebuilds block 0 as
    // noise(1).
    const std::vector<float> sig = noise(static_cast<unsigned>(b + 1));
    EXPECT_EQ(audio_submit_source_buffer(ctx.c, id, sig.data(), kFrames), AUDIO_OK);
    // Filled with a value far outside the signal: with the last argument false the call must
    // overwrite the buffer, and any sample left alone would show up in the results.
    std::vector<float> out(2 * kFrames, 123.0f);
    EXPECT_EQ(audio_get_interleaved_binaural_buffer(ctx.c, out.data(), kFrames, false), AUDIO_OK);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

TEST(BinauralRendererTest, VersionAndResultCodes) {
  int major = -1, minor = -1, patch = -1;
  EXPECT_STREQ(get_version(&major, &minor, &patch), "\nAVS3 Binaural Renderer \nVERSION: 0.1.2");
  // 0 * 100 + 1 * 10 + 2 = 12. The starting values of -1 would give -111, so the numbers must
  // really have been written.
  EXPECT_EQ(major * 100 + minor * 10 + patch, 12);
  EXPECT_STREQ(get_version(nullptr, nullptr, nullptr), "\nAVS3 Binaural Renderer \nVERSION: 0.1.2");

  const float p[3] = {0, 0, 1};
  float* planes[2] = {nullptr, nullptr};
  EXPECT_EQ(audio_initialize_context(nullptr), AUDIO_NULL_CONTEXT);
  EXPECT_EQ(audio_add_source(nullptr, SOURCE_SPATIALISED, p, nullptr, false), AUDIO_NULL_CONTEXT);
  EXPECT_EQ(audio_get_planar_binaural_buffer(nullptr, planes, kFrames, false), AUDIO_NULL_CONTEXT);
  EXPECT_EQ(audio_commit_scene(nullptr), AUDIO_NULL_CONTEXT);
  // Destroying null reports an invalid argument, unlike the calls above, which report a null
  // context.
  EXPECT_EQ(audio_destroy(nullptr), AUDIO_INVALID_ARGUMENT);

  audio_context* bare = nullptr;
  // Between creation and initialization a context has no listener, so adding a source or moving
  // the listener is refused. Initialization supplies the listener, and a second one is refused as
  // well.
  ASSERT_EQ(audio_create_context(&bare, 2, kFrames, kRate), AUDIO_OK);
  EXPECT_EQ(audio_add_source(bare, SOURCE_SPATIALISED, p, nullptr, false), AUDIO_NO_LISTENER);
  EXPECT_EQ(audio_set_listener_position(bare, p), AUDIO_NO_LISTENER);
  EXPECT_EQ(audio_initialize_context(bare), AUDIO_OK);
  EXPECT_EQ(audio_initialize_context(bare), AUDIO_HAS_LISTENER);
  EXPECT_EQ(audio_update_scene(bare), AUDIO_OK);
  EXPECT_EQ(audio_commit_scene(bare), AUDIO_OK);
  EXPECT_EQ(audio_set_source_gain(bare, 0, 1.0f), AUDIO_UNKNOWN_SOURCE);
  // The id must be rejected before any sample is read, since p holds three floats and not kFrames.
  // Id 0 lies within the 256 slots but was not handed out; 999 lies beyond them.
  EXPECT_EQ(audio_submit_source_buffer(bare, 0, p, kFrames), AUDIO_UNKNOWN_SOURCE);
  EXPECT_EQ(audio_submit_source_buffer(bare, 999, p, kFrames), AUDIO_UNKNOWN_SOURCE);
  EXPECT_EQ(audio_destroy(bare), AUDIO_OK);
}

TEST(BinauralRendererTest, OrdersOutsideOneToSevenBecomeOne) {
  for (int order : {0, 8, -3}) {
    Context ctx(order);
    // Large enough for the nine channels of order 2, so the submission that should be refused
    // still describes memory that exists. Accepting order 1 and refusing order 2 shows that the
    // context fell back to order 1.
    std::vector<float> amb(9 * kFrames, 0.1f);
    EXPECT_EQ(audio_submit_interleaved_ambisonic_buffer(ctx.c, amb.data(), 1, 0, 1.0f), AUDIO_OK);
    EXPECT_EQ(audio_submit_interleaved_ambisonic_buffer(ctx.c, amb.data(), 2, 0, 1.0f), AUDIO_INVALID_ARGUMENT);
    EXPECT_EQ(audio_submit_ambisonic_channel_buffer(ctx.c, amb.data(), 2, 0, 0, 1.0f), AUDIO_INVALID_ARGUMENT);
  }
}

TEST(BinauralRendererTest, SourceIdsAndGain) {
  Context ctx;
  const float p[3] = {0, 0, 1};
  // Ids are handed out in sequence from 0, and 256 sources fill the context.
  for (int i = 0; i < 256; ++i) {
    int id = -1;
    ASSERT_EQ(audio_add_source(ctx.c, SOURCE_DIRECT, p, &id, false), AUDIO_OK);
    ASSERT_EQ(id, i);
  }
  // The 257th source fails, and the caller's id must keep its old value.
  int id = 77;
  EXPECT_EQ(audio_add_source(ctx.c, SOURCE_DIRECT, p, &id, false), AUDIO_ERROR);
  EXPECT_EQ(id, 77);
  EXPECT_EQ(audio_set_source_gain(ctx.c, 3, -0.5f), AUDIO_INVALID_ARGUMENT);
  EXPECT_EQ(audio_set_source_gain(ctx.c, 3, 0.0f), AUDIO_OK);
}

// Direct sources reach both ears at 0.71 times their gain, without the decoder.
TEST(BinauralRendererTest, DirectSourcesAndSilencedSources) {
  // Five units away, yet the expected value below has no distance factor: a direct source ignores
  // its position.
  const float p[3] = {5, 0, 0};
  const std::vector<float> out = renderSource(1, p, 0.5f, 1, SOURCE_DIRECT);
  const std::vector<float> sig = noise(1);
  for (size_t i = 0; i < kFrames; ++i) {
    // Gain and sample are multiplied in double and rounded to float once. The comparison is exact,
    // so doing this in float could differ in the last bit.
    const float want = static_cast<float>(0.0 + sig[i] * (double(0.71f) * 0.5f));
    ASSERT_EQ(out[2 * i], want);
    ASSERT_EQ(out[2 * i + 1], want);
  }
  for (float v : renderSource(3, p, 0.0f, 2)) ASSERT_EQ(v, 0.0f);  // gain 0 silences
}

// Everything is linear: a source 4 units away is a quarter of the same source
// at distance 1; a source at the listener encodes the zero direction.
TEST(BinauralRendererTest, DistanceAttenuation) {
  // Same direction, different length: 0.36 + 0.64 = 1 gives distance 1, and 5.76 + 10.24 = 16
  // gives distance 4. What remains is the distance gain, 1/4.
  const float near[3] = {0.6f, 0, 0.8f}, far[3] = {2.4f, 0, 3.2f};
  const std::vector<float> a = renderSource(2, near, 1.0f, 2), b = renderSource(2, far, 1.0f, 2);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(b[i], 0.25f * a[i], 1e-6) << i;

  const float at[3] = {0, 0, 0};
  const std::vector<float> c = renderSource(1, at, 1.0f, 1);
  // Channel 0 has the same sign in both ears under the decoder's mirror rule, so the samples match
  // exactly.
  for (size_t i = 0; i < kFrames; ++i) ASSERT_EQ(c[2 * i], c[2 * i + 1]);  // only channel 0
}

TEST(BinauralRendererTest, SidesFollowTheListener) {
  // With the initial listener +x is to the left. The 6 dB limit asks for about four times the
  // energy in the nearer ear.
  const float left[3] = {2, 0, 0}, right[3] = {-2, 0, 0};
  EXPECT_GT(energy(renderSource(3, left, 1.0f, 3)).db(), 6.0);
  EXPECT_LT(energy(renderSource(3, right, 1.0f, 3)).db(), -6.0);

  // A listener turned to face +x (up +y) has its left towards -z.
  Context ctx(3);
  // Left is the cross product of up and front: (0, 1, 0) x (1, 0, 0) = (0, 0, -1). The source at z
  // = -2 is therefore exactly to the left of the turned listener.
  const float front[3] = {1, 0, 0}, up[3] = {0, 1, 0}, back[3] = {0, 0, -2};
  ASSERT_EQ(audio_set_listener_orientation(ctx.c, front, up), AUDIO_OK);
  int id = -1;
  ASSERT_EQ(audio_add_source(ctx.c, SOURCE_SPATIALISED, back, &id, false), AUDIO_OK);
  std::vector<float> all;
  // The loop of renderSource written out again, because that function makes its own context and
  // leaves no place to turn the listener first.
  for (int b = 0; b < 3; ++b) {
    const std::vector<float> sig = noise(static_cast<unsigned>(b + 1));
    ASSERT_EQ(audio_submit_source_buffer(ctx.c, id, sig.data(), kFrames), AUDIO_OK);
    std::vector<float> out(2 * kFrames);
    ASSERT_EQ(audio_get_interleaved_binaural_buffer(ctx.c, out.data(), kFrames, false), AUDIO_OK);
    all.insert(all.end(), out.begin(), out.end());
  }
  EXPECT_GT(energy(all).db(), 6.0);
}

// The ambisonic field turns with the listener once ambisonic input has started;
// a failing submission still starts it.
TEST(BinauralRendererTest, AmbisonicFieldRotatesIntoTheListenersFrame) {
  Context ctx(1);
  std::vector<float> dummy(kFrames, 0.0f);
  // The order matters: this submission fails, as degree 3 does not fit an order 1 context, but it
  // comes before the turn below, so the field already follows the listener when that turn is made.
  EXPECT_EQ(audio_submit_ambisonic_channel_buffer(ctx.c, dummy.data(), 3, 0, 0, 1.0f), AUDIO_INVALID_ARGUMENT);
  const float front[3] = {1, 0, 0}, up[3] = {0, 1, 0};  // face the field's left
  ASSERT_EQ(audio_set_listener_orientation(ctx.c, front, up), AUDIO_OK);
  float c[4];
  avs3renderer::RealSphericalHarmonics(1, 0.0f, 1.0f, 0.0f, c);  // a field source on the world's left
  // Block 0 is collected apart and left out of the balance check; blocks 1 to 3 are the ones
  // measured.
  std::vector<float> first, settled;
  for (int b = 0; b < 4; ++b) {
    const std::vector<float> sig = noise(static_cast<unsigned>(b + 9));
    for (int ch = 0; ch < 4; ++ch) {
      std::vector<float> s(kFrames);
      for (size_t i = 0; i < kFrames; ++i) s[i] = c[ch] * sig[i];
      // Splits the channel index into degree n and order m: channel 0 is (0, 0), and channels 1, 2
      // and 3 are (1, -1), (1, 0) and (1, 1).
      const int n = ch == 0 ? 0 : 1, m = ch - n * n - n;
      ASSERT_EQ(audio_submit_ambisonic_channel_buffer(ctx.c, s.data(), n, m, 0, 1.0f), AUDIO_OK);
    }
    std::vector<float> out(2 * kFrames);
    ASSERT_EQ(audio_get_interleaved_binaural_buffer(ctx.c, out.data(), kFrames, false), AUDIO_OK);
    (b < 1 ? first : settled).insert((b < 1 ? first : settled).end(), out.begin(), out.end());
  }
  // Now in front of the listener: both ears alike.
  EXPECT_LT(std::fabs(energy(settled).db()), 1.5);
}

// The renderer forms a block's ambisonic mix only when the block is taken,
// all sources together; that must equal encoding each submission into the mix
// as it comes (the encoder's own Process) and decoding that mix, bit for bit:
// the same gains, ramps and order of additions. Small moves (short ramps),
// jumps (ramps longer than a block), gain changes, sources submitted twice in
// a block, more submissions in a block than the renderer holds (encoded
// early), ambisonic input beside the sources.
TEST(BinauralRendererTest, DeferredEncodingEqualsEncodingEachSubmission) {
  // Submissions in a block are sources times repeats: 5, 16, 40 and 6 for the four cases.
  struct Case {
    int order;
    size_t frames;
    int sources, repeats;
    bool ambisonic;
  };
  for (const Case k : {Case{3, 256, 5, 1, true}, Case{7, 1024, 16, 1, false}, Case{2, 256, 20, 2, true},
                       Case{1, 64, 3, 2, false}}) {
    SCOPED_TRACE(testing::Message() << "order " << k.order << ", " << k.frames << " frames, " << k.sources
                                    << " sources x" << k.repeats);
    // Handled by hand because Context fixes the block length to kFrames, while the cases here use
    // 64, 256 and 1024.
    audio_context* c = nullptr;
    ASSERT_EQ(audio_create_context(&c, k.order, k.frames, kRate), AUDIO_OK);
    ASSERT_EQ(audio_initialize_context(c), AUDIO_OK);
    const size_t channels = static_cast<size_t>((k.order + 1) * (k.order + 1));
    // One encoder for each source, kept across blocks: a ramp starts from that source's previous
    // position and gain, so a shared encoder would ramp from another source's values.
    std::vector<avs3renderer::AmbisonicEncoder> encoders(static_cast<size_t>(k.sources),
                                                         avs3renderer::AmbisonicEncoder(k.order, static_cast<int>(k.frames)));
    avs3renderer::AmbisonicRotator rotator(k.order);
    avs3renderer::AmbisonicBinauralDecoderImpl decoder(kRate, k.frames, static_cast<size_t>(k.order));
    std::vector<int> ids(static_cast<size_t>(k.sources));
    std::vector<float> angle(static_cast<size_t>(k.sources)), gain(static_cast<size_t>(k.sources), 1.0f);
    // A circle of radius 2 around the listener, with heights cycling through -0.2, 0.1 and 0.4 as
    // s % 3 goes from 0 to 2.
    auto position = [&](int s) {
      const float a = angle[static_cast<size_t>(s)];
      return Eigen::Vector3f(2.0f * std::sin(a), 0.3f * static_cast<float>(s % 3) - 0.2f, 2.0f * std::cos(a));
    };
    for (int s = 0; s < k.sources; ++s) {
      angle[static_cast<size_t>(s)] = 6.2831853f * static_cast<float>(s) / static_cast<float>(k.sources);
      const Eigen::Vector3f p = position(s);
      ASSERT_EQ(audio_add_source(c, SOURCE_SPATIALISED, p.data(), &ids[static_cast<size_t>(s)], false), AUDIO_OK);
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> mix(channels * k.frames), amb(channels * k.frames), sig(k.frames), expected(2 * k.frames),
        out(2 * k.frames);
    double energy = 0;
    for (int b = 0; b < 6; ++b) {
      // Moves and gains are set before the block's submissions, and the reference encoders get the
      // same values. A step of 0.01 radians at radius 2 is about 0.02 units; the jump of 2 radians
      // covers about 3.4 units.
      for (int s = 0; s < k.sources; ++s) {
        // Source 0 jumps in block 2, source 1 gets louder in block 3.
        angle[static_cast<size_t>(s)] += s == 0 && b == 2 ? 2.0f : 0.01f;
        if (s == 1 && b == 3) gain[1] = 1.7f;
        const Eigen::Vector3f p = position(s);
        ASSERT_EQ(audio_set_source_position(c, ids[static_cast<size_t>(s)], p.data()), AUDIO_OK);
        ASSERT_EQ(audio_set_source_gain(c, ids[static_cast<size_t>(s)], gain[static_cast<size_t>(s)]), AUDIO_OK);
      }
      // Cleared once for each block, since the encoders add into the mix.
      std::fill(mix.begin(), mix.end(), 0.0f);
      // Every source is submitted once before any is repeated, and the reference encodes in that
      // same sequence. Float sums depend on their order, so swapping these loops on one side alone
      // could break the exact match.
      for (int r = 0; r < k.repeats; ++r) {
        for (int s = 0; s < k.sources; ++s) {
          for (float& v : sig) v = u(rng);
          ASSERT_EQ(audio_submit_source_buffer(c, ids[static_cast<size_t>(s)], sig.data(), k.frames), AUDIO_OK);
          encoders[static_cast<size_t>(s)].Process(sig.data(), mix.data(), static_cast<int>(channels),
                                                   static_cast<int>(k.frames), position(s), gain[static_cast<size_t>(s)]);
        }
      }
      if (k.ambisonic) {
        // The order 3 case gets order 2 input, so 9 of its 16 channels carry signal and the field
        // is narrower than the context.
        const int inputOrder = std::min(k.order, 2);
        const size_t inputChannels = static_cast<size_t>((inputOrder + 1) * (inputOrder + 1));
        std::vector<float> interleaved(inputChannels * k.frames);
        for (float& v : interleaved) v = u(rng);
        ASSERT_EQ(audio_submit_interleaved_ambisonic_buffer(c, interleaved.data(), inputOrder, 1, 1.0f), AUDIO_OK);
        // The rotation below works in place, so last block's result is still here. Channels above
        // the input order are not written by the copy and must be zero.
        std::fill(amb.begin(), amb.end(), 0.0f);
        // Interleaved to planar: with nine channels, sample 2 of channel 4 is read from index 2 *
        // 9 + 4 = 22.
        for (size_t ch = 0; ch < inputChannels; ++ch)
          for (size_t i = 0; i < k.frames; ++i) amb[ch * k.frames + i] = interleaved[i * inputChannels + ch];
        rotator.Process(amb.data(), channels, k.frames, amb.data());
        // The rotated field is added after all the sources, which keeps the order of additions the
        // exact comparison depends on.
        for (size_t i = 0; i < mix.size(); ++i) mix[i] += amb[i];
      }
      decoder.Process(mix.data(), k.frames, expected.data(), false);
      ASSERT_EQ(audio_get_interleaved_binaural_buffer(c, out.data(), k.frames, false), AUDIO_OK);
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], expected[i]) << "block " << b << ", sample " << i / 2 << (i % 2 ? " right" : " left");
        energy += double(out[i]) * out[i];
      }
    }
    // Two silent outputs would also be equal, so the test asks for real signal.
    EXPECT_GT(energy, 1.0);
    EXPECT_EQ(audio_destroy(c), AUDIO_OK);
  }
}

TEST(BinauralRendererTest, NormalisationConversions) {
  // N3D on the single-channel call when the value is 1; on the interleaved call
  // when it is not 1.
  const std::vector<float> sig = noise(4);
  std::vector<float> outs[4];
  // Four routes for the same signal in channel 1, degree 1, each in its own context. The factor
  // between the two normalisations at degree n is 1 / sqrt(2n + 1), here about 0.577. Routes 0 and
  // 2 leave it to the renderer; routes 1 and 3 pass it as the last argument with the flag value
  // that does not convert.
  for (int k = 0; k < 4; ++k) {
    Context ctx(1);
    if (k == 0) audio_submit_ambisonic_channel_buffer(ctx.c, sig.data(), 1, -1, 1, 1.0f);
    if (k == 1) audio_submit_ambisonic_channel_buffer(ctx.c, sig.data(), 1, -1, 0, 1.0f / std::sqrt(3.0f));
    std::vector<float> inter(4 * kFrames, 0.0f);
    for (size_t i = 0; i < kFrames; ++i) inter[4 * i + 1] = sig[i];
    if (k == 2) audio_submit_interleaved_ambisonic_buffer(ctx.c, inter.data(), 1, 0, 1.0f);
    if (k == 3) audio_submit_interleaved_ambisonic_buffer(ctx.c, inter.data(), 1, 1, 1.0f / std::sqrt(3.0f));
    outs[k].resize(2 * kFrames);
    audio_get_interleaved_binaural_buffer(ctx.c, outs[k].data(), kFrames, false);
  }
  for (size_t i = 0; i < 2 * kFrames; ++i) {
    ASSERT_NEAR(outs[0][i], outs[1][i], 1e-6);
    ASSERT_NEAR(outs[2][i], outs[3][i], 1e-6);
    ASSERT_NEAR(outs[0][i], outs[2][i], 1e-6);
  }
}

TEST(BinauralRendererTest, TailsCarryIntoSilentBlocksAndPlanarMatchesInterleaved) {
  // Twin contexts with equal input, because taking a block moves a context on: one is read
  // interleaved, the other planar.
  Context a(2), b(2);
  const float p[3] = {1, 0.5f, 1};
  int ida = -1, idb = -1;
  ASSERT_EQ(audio_add_source(a.c, SOURCE_SPATIALISED, p, &ida, false), AUDIO_OK);
  ASSERT_EQ(audio_add_source(b.c, SOURCE_SPATIALISED, p, &idb, false), AUDIO_OK);
  const std::vector<float> sig = noise(2);
  audio_submit_source_buffer(a.c, ida, sig.data(), kFrames);
  audio_submit_source_buffer(b.c, idb, sig.data(), kFrames);
  for (int block = 0; block < 2; ++block) {
    // The planar buffers start at 1 and are added onto, while the interleaved one is overwritten,
    // hence the 1.0f in the comparison.
    std::vector<float> inter(2 * kFrames), l(kFrames, 1.0f), r(kFrames, 1.0f);
    float* planes[2] = {l.data(), r.data()};
    ASSERT_EQ(audio_get_interleaved_binaural_buffer(a.c, inter.data(), kFrames, false), AUDIO_OK);
    ASSERT_EQ(audio_get_planar_binaural_buffer(b.c, planes, kFrames, true), AUDIO_OK);
    double tail = 0;
    for (size_t i = 0; i < kFrames; ++i) {
      ASSERT_NEAR(l[i], 1.0f + inter[2 * i], 1e-6);  // added channel by channel
      ASSERT_NEAR(r[i], 1.0f + inter[2 * i + 1], 1e-6);
      tail += std::fabs(inter[2 * i]);
    }
    // A response of 256 taps reaches 255 samples past the end of its block, so block 1 still
    // sounds.
    EXPECT_GT(tail, 0.0) << block;  // block 1 has no submission: the tail alone
  }
  std::vector<float> wrongLength(4 * kFrames);
  EXPECT_EQ(audio_submit_source_buffer(a.c, ida, wrongLength.data(), 2 * kFrames), AUDIO_INVALID_ARGUMENT);
}

// Insertion on its own thread: the id comes back at once, and the slot is used
// only once its processor is complete.
TEST(BinauralRendererTest, AsynchronousInsertion) {
  Context ctx(7);
  const float p[3] = {0, 0, 1};
  int ids[8];
  for (int& id : ids) ASSERT_EQ(audio_add_source(ctx.c, SOURCE_SPATIALISED, p, &id, true), AUDIO_OK);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ids[i], i);
  const std::vector<float> sig = noise(1);
  for (int id : ids) {
    // AUDIO_ERROR here only means that the slot is not ready yet. AUDIO_UNKNOWN_SOURCE would be
    // wrong, because the id has already been handed out.
    int r = audio_submit_source_buffer(ctx.c, id, sig.data(), kFrames);
    EXPECT_TRUE(r == AUDIO_OK || r == AUDIO_ERROR) << r;  // ready, constructing or still empty
    // The gain sticks once the slot is ready.
    while ((r = audio_set_source_gain(ctx.c, id, 0.5f)) == AUDIO_ERROR) std::this_thread::yield();
    EXPECT_EQ(r, AUDIO_OK);
  }
  // Destroying a context whose insertion threads may still run waits for them.
  audio_context* c2 = nullptr;
  audio_create_context(&c2, 7, kFrames, kRate);
  audio_initialize_context(c2);
  // A null id pointer is accepted when the caller does not need the id.
  for (int i = 0; i < 4; ++i) audio_add_source(c2, SOURCE_SPATIALISED, p, nullptr, true);
  EXPECT_EQ(audio_destroy(c2), AUDIO_OK);
}

// A control thread keeps adding sources (on insertion threads of their own)
// while the audio thread renders the ones already added: the audio path reads
// nothing the insertions change under it (run under the thread sanitizer).
TEST(BinauralRendererTest, InsertionWhileTheAudioThreadRenders) {
  Context ctx(3);
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::thread control([&] {
    // Even i insert on a thread of their own, odd i on this one, so both ways run against the
    // rendering loop. Ids must still come out in sequence.
    for (int i = 0; i < 48; ++i) {
      const float p[3] = {float(i % 5) - 2.0f, 0.5f, 1.0f};
      int id = -1;
      ASSERT_EQ(audio_add_source(ctx.c, SOURCE_SPATIALISED, p, &id, i % 2 == 0), AUDIO_OK);
      ASSERT_EQ(id, i);
      // The release store pairs with the acquire load in the rendering loop: an id below the count
      // read there has already been returned by audio_add_source.
      published.store(i + 1, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
  });
  const std::vector<float> sig = noise(5);
  std::vector<float> out(2 * kFrames);
  int blocks = 0;
  for (bool last = false; !last; ++blocks) {
    // done is read before the count. The control thread stores them the other way round, so seeing
    // done means the next load yields 48, and the last pass submits to every source.
    last = done.load(std::memory_order_acquire);
    const int n = published.load(std::memory_order_acquire);
    for (int id = 0; id < n; ++id) {
      const int r = audio_submit_source_buffer(ctx.c, id, sig.data(), kFrames);
      ASSERT_TRUE(r == AUDIO_OK || r == AUDIO_ERROR) << r;  // empty slots answer -1
    }
    // Ids not handed out yet are unknown, whatever the insertions do meanwhile.
    ASSERT_EQ(audio_submit_source_buffer(ctx.c, 200, sig.data(), kFrames), AUDIO_UNKNOWN_SOURCE);
    ASSERT_EQ(audio_get_interleaved_binaural_buffer(ctx.c, out.data(), kFrames, false), AUDIO_OK);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  }
  // Joined before ctx goes out of scope, because the thread uses it by reference.
  control.join();
  EXPECT_GT(blocks, 0);
}

TEST(BinauralRendererTest, ModeSwitches) {
  Context ctx(1);
  const float p[3] = {1, 0, 0};
  int id = -1;
  ASSERT_EQ(audio_add_source(ctx.c, SOURCE_DIRECT, p, &id, false), AUDIO_OK);
  ASSERT_EQ(audio_update_source_mode(ctx.c, id, SOURCE_SPATIALISED), AUDIO_OK);  // gets an encoder
  const std::vector<float> sig = noise(3);
  ASSERT_EQ(audio_submit_source_buffer(ctx.c, id, sig.data(), kFrames), AUDIO_OK);
  // A mode outside the two tested ones is accepted. Later submissions still answer AUDIO_OK but
  // add nothing to the block.
  ASSERT_EQ(audio_update_source_mode(ctx.c, id, static_cast<source_mode>(5)), AUDIO_OK);
  ASSERT_EQ(audio_submit_source_buffer(ctx.c, id, sig.data(), kFrames), AUDIO_OK);  // ignored
  EXPECT_EQ(audio_update_source_mode(ctx.c, 9, SOURCE_DIRECT), AUDIO_UNKNOWN_SOURCE);
  std::vector<float> out(2 * kFrames);
  ASSERT_EQ(audio_get_interleaved_binaural_buffer(ctx.c, out.data(), kFrames, false), AUDIO_OK);
  // A direct source would reach both ears equally, giving 0 dB. At least 3 dB, twice the energy on
  // the left, shows that the first block went through the encoder and decoder.
  EXPECT_GT(energy(out).db(), 3.0);  // the one spatialised block, from the left
}

}  // namespace
}  // namespace binaural_renderer_test
