// The metadata-to-scene context against the renderer driven by hand: a scene
// made from a record must sound exactly like the same sources placed, gained
// and fed directly through the renderer's interface at the positions the
// layouts and the polar and Cartesian conventions give (computed here in
// double precision).
#include "stream_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "binaural_renderer.h"
#include "metadata_records.h"

namespace {

using avs3renderer::StreamRenderer;
using vivid_test::Record;

// Block length and sample rate of both the scene and the hand-driven renderer. They must agree, or
// the two outputs could not be compared sample by sample.
constexpr int kFrames = 256;
constexpr int kRate = 48000;

struct Source {
    double azimuth, elevation, distance;
    float gain = -1.0f;  // none
};

// Degrees to the renderer's axes: x left, y up, z front. Azimuth turns from the front towards the
// left, so (90, 0, 1) gives (1, 0, 0) and (30, 0, 1) about (0.5, 0, 0.87).
std::vector<float> polar(double az, double el, double d) {
    const double a = az * M_PI / 180, e = el * M_PI / 180;
    return {float(d * std::cos(e) * std::sin(a)), float(d * std::sin(e)), float(d * std::cos(e) * std::cos(a))};
}

// Interleaved noise, `channels` channels.
std::vector<float> noise(int channels, unsigned seed, int frames = kFrames) {
    // The same seed gives the same samples, so a block can be fed to both renderers and a failure
    // repeats.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> v(static_cast<size_t>(frames) * channels);
    for (float& x : v) x = u(rng);
    return v;
}

// Takes one channel out of the interleaved block. The frame count comes from the size, so
// `channels` must be the count the block was made with.
std::vector<float> channelOf(const std::vector<float>& interleaved, int channels, int c) {
    std::vector<float> out(interleaved.size() / channels);
    for (size_t f = 0; f < out.size(); ++f) out[f] = interleaved[f * channels + c];
    return out;
}

// The renderer fed by hand: sources at the given positions take PCM channels
// `route[i]` (-1: nothing), block after block.
std::vector<float> direct(const std::vector<std::vector<float>>& positions, const std::vector<float>& gains,
                          const std::vector<int>& route, const std::vector<std::vector<float>>& blocks, int channels) {
    audio_context* c = nullptr;
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(audio_create_context(&c, 7, kFrames, kRate), 0);
    EXPECT_EQ(audio_initialize_context(c), 0);
    std::vector<int> ids;
    for (size_t i = 0; i < positions.size(); ++i) {
        int id = -1;
        EXPECT_EQ(audio_add_source(c, SOURCE_SPATIALISED, positions[i].data(), &id, false), 0);
        // A negative gain means the source keeps the renderer's default; 0 would still be set.
        if (gains[i] >= 0) audio_set_source_gain(c, id, gains[i]);
        ids.push_back(id);
    }
    std::vector<float> all;
    for (const auto& block : blocks) {
        for (size_t i = 0; i < ids.size(); ++i) {
            // The source exists but gets no samples in this block, which is how a muted object is
            // modelled.
            if (route[i] < 0) continue;
            const std::vector<float> plane = channelOf(block, channels, route[i]);
            audio_submit_source_buffer(c, ids[i], plane.data(), kFrames);
        }
        // Two output channels, left and right interleaved, so two floats a frame. The blocks are
        // joined in order, which keeps whatever carries over from one block to the next within the
        // comparison.
        std::vector<float> out(2 * kFrames);
        audio_get_interleaved_binaural_buffer(c, out.data(), kFrames, false);
        all.insert(all.end(), out.begin(), out.end());
    }
    audio_destroy(c);
    return all;
}

std::vector<float> throughScene(StreamRenderer& r, Record& rec, const std::vector<std::vector<float>>& blocks,
                                int channels) {
    // The filter's order is put, update, get: a frame's dynamic metadata
    // moves the objects from the next frame on. Here the scene starts where
    // the record puts it.
    EXPECT_EQ(r.UpdateMetadata(rec.get()), 0);
    // The same record is applied again after each put, so the positions stay constant and the
    // result can be matched by sources that `direct` places once.
    std::vector<float> all;
    for (const auto& block : blocks) {
        EXPECT_EQ(r.PutInterleavedAudioBuffer(block.data(), kFrames, channels), 0);
        EXPECT_EQ(r.UpdateMetadata(rec.get()), 0);
        // Filled with 99 so that samples the call leaves unwritten fail the comparison.
        std::vector<float> out(2 * kFrames, 99.0f);
        EXPECT_EQ(r.GetBinauralInterleavedAudioBuffer(out.data(), kFrames), 0);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

// Compares within 1e-5 and also requires some energy, since two silent outputs would otherwise
// count as equal. An ASSERT that fails here leaves this helper and not the calling test.
void expectSame(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    double energy = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_NEAR(a[i], b[i], 1e-5) << i;
        energy += double(a[i]) * a[i];
    }
    EXPECT_GT(energy, 1e-3);
}

TEST(SceneTest, StereoBedPassesThroughAndAMutedObjectSilencesIt) {
    for (bool muted : {false, true}) {
        Record rec;
        rec.add(AVS3_PACK_DIRECT_SPEAKERS, 2, 0, 2, muted);
        StreamRenderer r;
        ASSERT_EQ(r.CreateRenderer(rec.get(), kRate, kFrames), 0);
        // Stays true for the muted bed as well: muting changes the samples and not the path they
        // take.
        EXPECT_TRUE(r.Context()->passThrough);
        const std::vector<float> in = noise(2, 1);
        const std::vector<float> out = throughScene(r, rec, {in}, 2);
        // Exact comparison, because pass-through hands the samples on without filtering; a
        // rendered scene is compared with a tolerance instead.
        for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], muted ? 0.0f : in[i]) << i;
        EXPECT_EQ(r.DestroyRenderer(), 0);
    }
}

// One bed to build. An empty speaker list stands for an index without a table row, and the test
// then writes positions into the channel formats itself.
struct LayoutCase {
    int layoutIndex;
    int channels;
    std::vector<Source> speakers;  // the table's row; channels beyond it sit in front
};

class SceneLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Bed channel n sits at the layout's speaker n; beyond the row, straight ahead
// at distance 1; a layout without a row uses the channels' own positions.
TEST_P(SceneLayouts, BedChannelsSitAtTheirSpeakers) {
    const LayoutCase c = GetParam();
    Record rec;
    rec.add(AVS3_PACK_DIRECT_SPEAKERS, c.layoutIndex, 0, c.channels);
    // These positions must be in the record before CreateRenderer reads it. The order is azimuth,
    // elevation, distance: channel 2 gets -10, 10 and 2.
    if (c.speakers.empty()) {
        for (int ch = 0; ch < c.channels; ++ch) {
            float* p = rec.channel(ch).speakerPosition;
            p[0] = 20.0f * ch - 50.0f, p[1] = 5.0f * ch, p[2] = 1.0f + 0.5f * ch;
        }
    }
    std::vector<std::vector<float>> positions;
    // Works out the expected position of each channel independently of the scene code, one branch
    // for each way a bed channel gets its place.
    for (int ch = 0; ch < c.channels; ++ch) {
        if (c.speakers.empty()) {
            positions.push_back(polar(20.0 * ch - 50.0, 5.0 * ch, 1.0 + 0.5 * ch));
        } else if (ch < static_cast<int>(c.speakers.size())) {
            positions.push_back(polar(c.speakers[ch].azimuth, c.speakers[ch].elevation, 1.0));
        } else {
            positions.push_back({0.0f, 0.0f, 1.0f});
        }
    }
    std::vector<int> route(c.channels);
    for (int ch = 0; ch < c.channels; ++ch) route[ch] = ch;
    // Two different blocks, so the second also carries the filter tails of the first.
    const std::vector<std::vector<float>> blocks = {noise(c.channels, 3), noise(c.channels, 4)};
    StreamRenderer r;
    ASSERT_EQ(r.CreateRenderer(rec.get(), kRate, kFrames), 0);
    // Unlike the plain stereo bed, these scenes have to go through the binaural renderer.
    EXPECT_FALSE(r.Context()->passThrough);
    expectSame(throughScene(r, rec, blocks, c.channels),
               direct(positions, std::vector<float>(c.channels, -1.0f), route, blocks, c.channels));
}

// The two rows differ in the fourth channel: (45, -30) in layout 3, but (0, 0) in layout 5, the
// same place as the third. With 12 channels on layout 5's ten speakers, channels 10 and 11 fall
// back to the front. Indices 63 and 40 have no row.
INSTANTIATE_TEST_SUITE_P(
    Table, SceneLayouts,
    ::testing::Values(
        LayoutCase{3, 6, {{30, 0, 1}, {-30, 0, 1}, {0, 0, 1}, {45, -30, 1}, {110, 0, 1}, {-110, 0, 1}}},
        LayoutCase{5, 10, {{30, 0, 1}, {-30, 0, 1}, {0, 0, 1}, {0, 0, 1}, {110, 0, 1}, {-110, 0, 1},
                           {30, 30, 1}, {-30, 30, 1}, {110, 30, 1}, {-110, 30, 1}}},
        LayoutCase{5, 12, {{30, 0, 1}, {-30, 0, 1}, {0, 0, 1}, {0, 0, 1}, {110, 0, 1}, {-110, 0, 1},
                           {30, 30, 1}, {-30, 30, 1}, {110, 30, 1}, {-110, 30, 1}}},
        LayoutCase{63, 4, {}}, LayoutCase{40, 3, {}}));

// Distance scale, gains in dB and linear, objects moved by polar and Cartesian
// dynamic entries (the Cartesian x pointing right), a muted object unheard.
TEST(SceneTest, ObjectsGainsAndDistanceScale) {
    Record rec;
    // PCM channels 0 and 1 are the bed, 2 to 4 the first object's channels, and 5 the muted
    // object.
    const int bed = rec.add(AVS3_PACK_DIRECT_SPEAKERS, 2, 0, 2);
    // Multiplies the speakers' distance of 1, so they are expected at distance 2.
    rec->packFormats[bed].distanceValue = 2.0f;
    // Channel 0 gives -6 dB, a factor of 10^(-6 / 20) = 0.501. Channel 1 leaves the dB flag unset,
    // so its 0.75 is used as a factor directly.
    rec.channel(0).hasChannelGain = 1, rec.channel(0).channelGainInDb = 1, rec.channel(0).channelGain = -6.0f;
    rec.channel(1).hasChannelGain = 1, rec.channel(1).channelGain = 0.75f;
    const int objs = rec.add(AVS3_PACK_OBJECTS, 0, 2, 3);
    // One gain for the whole object: its three channels start from 3 dB.
    rec->objects[1].flags[5] = 1, rec->objects[1].gainInDb = 1, rec->objects[1].gain = 3.0f;
    // A scale of zero counts as no scale: the object at distance 2 stays at 2 and does not
    // collapse onto the listener.
    rec->packFormats[objs].distanceValue = 0.0f;
    const int last = rec.add(AVS3_PACK_OBJECTS, 0, 5, 1, true);  // muted
    (void)last;
    rec.polar(0, 60.0f, 10.0f, 2.0f);
    rec.cartesian(1, 0.5f, 0.2f, -0.1f);
    rec.polar(2, -90.0f, 0.0f, 0.0f);  // at the listener
    rec.polar(3, 0.0f, 0.0f, 1.0f);
    // The dynamic gain replaces the static one and is not added to it: the expected gain for this
    // channel is 2 dB, not 5.
    rec->dynamicObjects[0].hasGain = 1, rec->dynamicObjects[0].objectGain = 2.0f;  // dB, as the object's static gain

    StreamRenderer r;
    ASSERT_EQ(r.CreateRenderer(rec.get(), kRate, kFrames), 0);
    EXPECT_EQ(r.Context()->bedChannels.size(), 2u);
    // The muted object still has its channel entry, so the count is 4.
    EXPECT_EQ(r.Context()->objChannels.size(), 4u);
    // Keys are track numbers counted from 1, so key 3 is PCM channel 2, the first object channel.
    EXPECT_EQ(r.Context()->objChannels.at(3).gainInDb, 1);
    const std::vector<std::vector<float>> blocks = {noise(6, 7), noise(6, 8)};
    // In PCM channel order. The fourth entry has x negated, since the record's Cartesian x points
    // right and the renderer's points left.
    const std::vector<std::vector<float>> positions = {
        polar(30, 0, 2), polar(-30, 0, 2), polar(60, 10, 2), {-0.5f, 0.2f, -0.1f}, {0, 0, 0}, {0, 0, 1}};
    const std::vector<float> gains = {float(std::pow(10.0, -6.0 / 20)), 0.75f, float(std::pow(10.0, 2.0 / 20)),
                                      float(std::pow(10.0, 3.0 / 20)), float(std::pow(10.0, 3.0 / 20)), -1.0f};
    EXPECT_NEAR(gains[0], 0.501187f, 1e-6);
    // The last source is routed to -1 because the scene must not play the muted object, though its
    // input channel does contain noise.
    expectSame(throughScene(r, rec, blocks, 6), direct(positions, gains, {0, 1, 2, 3, 4, -1}, blocks, 6));
}

TEST(SceneTest, HoaChannelsTakeOrderAndDegreeFromTheirPlace) {
    Record rec;
    rec.add(AVS3_PACK_HOA, 0, 0, 16);
    StreamRenderer r;
    ASSERT_EQ(r.CreateRenderer(rec.get(), kRate, kFrames), 0);
    // Channel n has order floor(sqrt(n)) and degree n - order * order - order: channel 4 gives
    // order 2, degree 4 - 4 - 2 = -2. The map's keys are one higher than n.
    const int want[5][2] = {{0, 0}, {1, -1}, {1, 0}, {1, 1}, {2, -2}};
    for (int n = 0; n < 5; ++n) {
        const auto& h = r.Context()->hoaChannels.at(n + 1);
        EXPECT_EQ(h.order, want[n][0]);
        EXPECT_EQ(h.degree, want[n][1]);
        EXPECT_EQ(h.gain, 1.0f);
    }
    // Sixteen channels are (3 + 1)^2, so the last one belongs to order 3.
    EXPECT_EQ(r.Context()->hoaChannels.at(16).order, 3);
    // The field comes out as the renderer's own ambisonic input does.
    const std::vector<float> in = noise(16, 9);
    const std::vector<float> out = throughScene(r, rec, {in}, 16);
    audio_context* c = nullptr;
    audio_create_context(&c, 7, kFrames, kRate);
    audio_initialize_context(c);
    audio_submit_interleaved_ambisonic_buffer(c, in.data(), 3, 1, 1.0f);  // 1: taken as SN3D here
    std::vector<float> want2(2 * kFrames);
    audio_get_interleaved_binaural_buffer(c, want2.data(), kFrames, false);
    audio_destroy(c);
    expectSame(out, want2);
}

TEST(SceneTest, DynamicEntriesBeyondTheObjectsFailAfterMovingTheOthers) {
    Record rec;
    rec.add(AVS3_PACK_DIRECT_SPEAKERS, 2, 0, 2);
    rec.add(AVS3_PACK_OBJECTS, 0, 2, 1);
    StreamRenderer r;
    ASSERT_EQ(r.CreateRenderer(rec.get(), kRate, kFrames), 0);
    // The count of 5 must be ignored while the flag is off, even though the scene has a single
    // object channel.
    rec->hasDynamicMetadata = 0;
    rec->numDynamicObjects = 5;
    EXPECT_EQ(r.UpdateMetadata(rec.get()), 0);  // nothing to apply
    rec.polar(0, 90.0f, 0.0f, 1.0f);
    // The second entry has no object channel to move, so the call reports it and returns -1.
    rec.polar(1, -90.0f, 0.0f, 1.0f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.UpdateMetadata(rec.get()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not find object track"), std::string::npos);
    // Entry 0 was applied: the object plays from the left.
    const std::vector<float> in = noise(3, 11);
    // The put comes after the failed update, so this block is rendered with the position that
    // entry 0 set.
    EXPECT_EQ(r.PutInterleavedAudioBuffer(in.data(), kFrames, 3), 0);
    std::vector<float> out(2 * kFrames);
    ASSERT_EQ(r.GetBinauralInterleavedAudioBuffer(out.data(), kFrames), 0);
    const std::vector<std::vector<float>> positions = {polar(30, 0, 1), polar(-30, 0, 1), polar(90, 0, 1)};
    // The object is expected at azimuth 90, which is (1, 0, 0), with the bed speakers unmoved at
    // 30 and -30 degrees.
    expectSame(out, direct(positions, {-1, -1, -1}, {0, 1, 2}, {in}, 3));
}

TEST(SceneTest, ChannelsWithoutAFormatAreReportedAndSkipped) {
    Record rec;
    rec.add(AVS3_PACK_DIRECT_SPEAKERS, 2, 0, 2);
    rec.add(AVS3_PACK_OBJECTS, 0, 2, 1);
    StreamRenderer r;
    ASSERT_EQ(r.CreateRenderer(rec.get(), kRate, kFrames), 0);
    // Five channels where the record describes three. The extra ones are left out and the put
    // still succeeds.
    const std::vector<float> in = noise(5, 12);
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.PutInterleavedAudioBuffer(in.data(), kFrames, 5), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Tracks are reported counting from 1, so PCM channels 3 and 4 appear as 4 and 5.
    EXPECT_NE(err.find("not supported track: 4"), std::string::npos);
    EXPECT_NE(err.find("not supported track: 5"), std::string::npos);
}

TEST(SceneTest, FailuresAndUncreatedContext) {
    // Before CreateRenderer there is no context, and each of these calls returns -1, destroying
    // included.
    StreamRenderer none;
    float out[2];
    EXPECT_EQ(none.UpdateMetadata(nullptr), -1);
    EXPECT_EQ(none.GetBinauralInterleavedAudioBuffer(out, 1), -1);
    EXPECT_EQ(none.DestroyRenderer(), -1);
    StreamRenderer nullRecord;
    EXPECT_EQ(nullRecord.CreateRenderer(nullptr, kRate, kFrames), -1);
    Record rec;
    rec->hasStaticMetadata = 0;
    StreamRenderer noStatic;
    EXPECT_EQ(noStatic.CreateRenderer(rec.get(), kRate, kFrames), -1);
    // Creation fails after the context has been made, so a non-null context does not mean that the
    // scene is usable.
    EXPECT_NE(noStatic.Context()->context, nullptr);  // the renderer context stays
    Record empty;  // a programme whose content has no objects
    StreamRenderer nothing;
    EXPECT_EQ(nothing.CreateRenderer(empty.get(), kRate, kFrames), -1);
    // Destroying succeeds here, unlike for the renderer never created, because the failed creation
    // left a context to release.
    EXPECT_EQ(nothing.DestroyRenderer(), 0);
}

// Counts and ids straight from the stream: whatever they say, the walk stays
// inside the record (checked under the address sanitizer) and the output stays
// a number.
TEST(SceneTest, OutOfRangeCountsAndValuesFromTheStream) {
    Record rec;
    rec.add(AVS3_PACK_DIRECT_SPEAKERS, 2, 0, 2);
    rec.add(AVS3_PACK_OBJECTS, 0, 2, 2);
    // Each count on the way from programme to content, object, pack and channel is set beyond the
    // entries added to the record, so each step of the walk has to limit its own count.
    rec->programme.numContentRefs = 300;
    rec->numContents = 1000;
    rec->contents[0].numObjectRefs = 77;
    // A negative count has to act as zero. With no object there is nothing to play and creation
    // fails.
    rec->numObjects = -4;  // no object then
    StreamRenderer dropped;
    EXPECT_EQ(dropped.CreateRenderer(rec.get(), kRate, kFrames), -1);
    rec->numObjects = 2000;
    rec->objects[0].numPackRefs = 99;
    rec->numPackFormats = 99;
    rec->packFormats[0].numChannelRefs = 4000;
    rec->numChannelFormats = 5000;
    rec->packFormats[0].layoutIndex = -7;
    StreamRenderer r;
    ASSERT_EQ(r.CreateRenderer(rec.get(), kRate, kFrames), 0);
    // Called before the lines below, which overwrite parts of what it sets with a huge count and
    // values that are not finite.
    rec.polar(0, 0, 0, 1);
    rec->numDynamicObjects = 32000;
    rec->dynamicObjects[0].polarPosition[0] = NAN;
    rec->dynamicObjects[1].isCartesian = 1;
    rec->dynamicObjects[1].cartesianPosition[2] = INFINITY;
    rec->dynamicObjects[1].hasGain = 1;
    rec->dynamicObjects[1].objectGain = NAN;
    const std::vector<float> in = noise(4, 13);
    // Two rounds, so a NaN kept in the renderer's state after the first block would show in the
    // second.
    for (int b = 0; b < 2; ++b) {
        testing::internal::CaptureStderr();
        // The return value is not checked, since the entry count far exceeds the two object
        // channels. The capture keeps the resulting messages out of the test log.
        r.UpdateMetadata(rec.get());  // entries beyond the objects fail, the rest apply
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.PutInterleavedAudioBuffer(in.data(), kFrames, 4), 0);
        std::vector<float> out(2 * kFrames);
        ASSERT_EQ(r.GetBinauralInterleavedAudioBuffer(out.data(), kFrames), 0);
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
}

// A frame longer or wider than the first: the planes grow (no write past
// them); the renderer refuses a block of another length; pass-through takes it.
TEST(SceneTest, LaterFramesOfAnotherSize) {
    Record rec;
    rec.add(AVS3_PACK_DIRECT_SPEAKERS, 2, 0, 2);
    StreamRenderer pass;
    ASSERT_EQ(pass.CreateRenderer(rec.get(), kRate, kFrames), 0);
    // 100 frames of 2 channels, then 768 frames of 3, so both dimensions grow between the puts.
    const std::vector<float> small = noise(2, 14, 100), big = noise(3, 15, 3 * kFrames);
    std::vector<float> out(2 * 3 * kFrames);
    ASSERT_EQ(pass.PutInterleavedAudioBuffer(small.data(), 100, 2), 0);
    // The third channel has no format in this record and is reported on stderr.
    testing::internal::CaptureStderr();
    ASSERT_EQ(pass.PutInterleavedAudioBuffer(big.data(), 3 * kFrames, 3), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(pass.GetBinauralInterleavedAudioBuffer(out.data(), 3 * kFrames), 0);
    for (int f = 0; f < 3 * kFrames; ++f) {
        // The input step is 3 floats and the output step 2: frame 1 reads big[3] and big[4] into
        // out[2] and out[3]. The third channel is dropped, and nothing of the earlier short block
        // remains.
        ASSERT_EQ(out[2 * f], big[3 * f]);
        ASSERT_EQ(out[2 * f + 1], big[3 * f + 1]);
    }
    // With an object in the record the scene no longer qualifies for pass-through, so the
    // renderer's block length of 256 applies and 768 frames are refused on both put and get.
    rec.add(AVS3_PACK_OBJECTS, 0, 2, 1);
    StreamRenderer rendered;
    ASSERT_EQ(rendered.CreateRenderer(rec.get(), kRate, kFrames), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rendered.PutInterleavedAudioBuffer(big.data(), 3 * kFrames, 3), -1);
    EXPECT_EQ(rendered.GetBinauralInterleavedAudioBuffer(out.data(), 3 * kFrames), -1);
    testing::internal::GetCapturedStderr();
}

}  // namespace
