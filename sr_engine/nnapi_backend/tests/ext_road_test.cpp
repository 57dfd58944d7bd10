// The whole road through libSRQIV's exports on Mesa with the NNAPI substitute:
// frames return 2 while the model builds, then 0 with the picture the
// known-weights networks compute.
#include "srqiv_test_support/expected_picture.h"
#include "ext_road_fixture.h"
#include "srqiv_test_support/gl_picture.h"
#include "srqiv/srqivext_backend.h"
#include "srqiv/wall_clock.h"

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
}

INSTANTIATE_TEST_SUITE_P(Channels, UpscaleTest, ::testing::Values(1, 4));

}  // namespace
}  // namespace srqiv_ext_test
