// The whole road through libSRQIV's exports on Mesa with the NNAPI substitute:
// frames return 2 while the model builds, then 0 with the picture the
// known-weights networks compute.
#include "srqiv_test_support/expected_picture.h"
#include "ext_road_fixture.h"
#include "srqiv_test_support/gl_picture.h"
#include "srqiv/srqivext_backend.h"
#include "srqiv/proxy_cache.h"
#include "srqiv/wall_clock.h"

#include <orvia_platform/log_capture.h>

namespace srqiv_ext_test {
namespace {

uint64_t standing_clock() { return 1000000; }

// The back end's clock stands still: the frame after the build always
// follows it closely (and is pipelined) and no weight update falls due,
// however slowly a loaded machine runs the test.
class UpscaleTest : public ExtRoadTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        ExtRoadTest::SetUp();
        srqiv::set_wall_clock_for_testing(standing_clock);
    }
    void TearDown() override {
        ExtRoadTest::TearDown();
        srqiv::set_wall_clock_for_testing(nullptr);
    }
};

TEST_P(UpscaleTest, BuildsThenUpscalesWithTheKnownWeights) {
    const int c = GetParam();
    const int w = 64, h = 32;
    ContainerOptions options;
    options.channels = c;
    const uint64_t handle = create(write_container(options));
    ASSERT_NE(handle, 0u);
    auto* backend = dynamic_cast<srqiv::SRQIVExtBackend*>(reinterpret_cast<SRBackend*>(handle));
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->channel_folding(), CHANNEL_FOLDING);
    const std::vector<uint8_t> rgba = make_input_picture(w, h);
    SRTextureParams params = frame(make_texture(w, h, rgba), w, h);
    int twos = 0;
    ASSERT_EQ(run_until_built(handle, &params, &twos), 0);
    EXPECT_GE(twos, 1);  // the first frame starts the build
    // One more frame: the model is built and frames follow each other closely.
    params = frame(params.input_texture, w, h);
    ASSERT_EQ(do_super_resolution_with_texture(handle, &params), 0);
    ASSERT_NE(params.output_texture, 0u);
    EXPECT_EQ(params.output_width, 2 * w);
    EXPECT_EQ(params.output_height, 2 * h);

    const bool per_channel = PER_CHANNEL_DEVICE;
    const ExpectedRoad road = expect_road(rgba, w, h, c, per_channel);
    const Comparison result =
        compare_with_expected(read_rgba_float(params.output_texture, 2 * w, 2 * h), road, w, h);
    EXPECT_EQ(result.bad, 0) << "largest difference " << result.worst << ";" << result.first_bad;
    EXPECT_EQ(release_internal_texture(params.output_handle), 0);

    // The pipelined frame's stage-4 copy of the stage-1 picture is keyed as
    // the frame road's table says: stage bit 8 (the fourth stage), the back
    // end's buffer format 1 and usage 0x130, at stage 1's size; every other
    // proxy of the instance has a stage bit of the table.
    std::vector<EGLProxyKey> keys;
    srqiv::release_proxies_if(
        [&](const EGLProxyKey& k) {
            if (k.owner == backend) keys.push_back(k);
            return false;
        },
        false);
    const EGLProxyKey* stage1 = nullptr;
    const EGLProxyKey* stage4 = nullptr;
    for (const EGLProxyKey& k : keys) {
        const uint32_t bit = srqiv::stage_bit_of(k.format_stage);
        EXPECT_TRUE(bit == 1 || bit == 2 || bit == 4 || bit == 8 || bit == 512) << bit;
        if (bit == 1) stage1 = &k;
        if (bit == 8) stage4 = &k;
    }
    ASSERT_NE(stage1, nullptr);
    ASSERT_NE(stage4, nullptr);
    EXPECT_EQ(stage4->format_stage & 0xFFFFu, 1u);
    EXPECT_EQ(stage4->usage, 0x130u);
    EXPECT_EQ(stage4->width, stage1->width);
    EXPECT_EQ(stage4->height, stage1->height);
    orvia::platform::log_clear();
    const uint32_t copy_key = stage4->format_stage;
    srqiv::release_proxies_if([&](const EGLProxyKey& k) { return k.owner == backend && k.format_stage == copy_key; },
                              true);
    EXPECT_TRUE(orvia::platform::log_contains("QIVJNI", "Decrease_ref proxy key:8, refcount:"));
    EXPECT_EQ(count_logged("Delte proxy indeed, key:8\n"), 1);
}

INSTANTIATE_TEST_SUITE_P(Channels, UpscaleTest, ::testing::Values(1, 4));

}  // namespace
}  // namespace srqiv_ext_test
