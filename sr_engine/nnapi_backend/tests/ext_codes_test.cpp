// Every result code of the back end's frame road, provoked through libSRQIV's
// exports, and the update thread seen through an injected clock.
#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

#include <orvia_platform/log_capture.h>

#include "srqiv_test_support/expected_picture.h"
#include "ext_road_fixture.h"
#include "intercepted_api.h"
#include "srqiv/backend_factory.h"
#include "srqiv/ext_buffers.h"
#include "srqiv/proxy_cache.h"
#include "srqiv/srqivext_backend.h"
#include "srqiv/wall_clock.h"

namespace srqiv_ext_test {
namespace {

std::atomic<uint64_t> g_now{1000000};
uint64_t fake_clock() { return g_now.load(); }

class CodesTest : public ExtRoadTest {
protected:
    void SetUp() override {
        ExtRoadTest::SetUp();
        srqiv::set_wall_clock_for_testing(fake_clock);
        g_now = 1000000;
        ASSERT_NE(intercepted_api(), nullptr);
        srqiv::set_backend_creators(nullptr, [](const srqiv::BackendRequest& r) {
            return srqiv::create_srqivext_backend_with(intercepted_api(), r.model_path, r.update_interval_s,
                                                      r.selector);
        });
    }
    void TearDown() override {
        ExtRoadTest::TearDown();
        srqiv::set_wall_clock_for_testing(nullptr);
        srqiv::set_buffer_failure_for_testing(nullptr);
    }

    // An instance of the one-channel networks and a textured 64 x 32 input.
    uint64_t make_instance(int interval_s = 5, ContainerOptions options = {}) {
        const uint64_t handle = create(write_container(options), interval_s);
        input_ = make_texture(64, 32, make_input_picture(64, 32));
        return handle;
    }
    int run(uint64_t handle, int w = 64, int h = 32) {
        SRTextureParams p = frame(input_, w, h);
        const int code = do_super_resolution_with_texture(handle, &p);
        if (code == 0) release_internal_texture(p.output_handle);
        return code;
    }
    static srqiv::SRQIVExtBackend& backend(uint64_t handle) {
        return *dynamic_cast<srqiv::SRQIVExtBackend*>(reinterpret_cast<SRBackend*>(handle));
    }
    // Frames until the first build is ready; the first frame starts it.
    void build(uint64_t handle) {
        ASSERT_EQ(run(handle), 2);
        backend(handle).wait_for_update();
        ASSERT_EQ(run(handle), 0);
    }

    GLuint input_ = 0;
};

TEST_F(CodesTest, FirstFrameStartsTheBuildAndLaterFramesWaitForIt) {
    const uint64_t handle = make_instance();
    EXPECT_EQ(run(handle), 2);
    backend(handle).wait_for_update();
    EXPECT_EQ(run(handle), 0);
    EXPECT_EQ(count_logged("K-inference done\n"), 1);
    EXPECT_EQ(interception().weight_updates.load(), 1);
    EXPECT_EQ(interception().last_update_bytes.load(), 144);
}

TEST_F(CodesTest, FailedKernelCompileGives8) {
    const uint64_t handle = make_instance();
    interception().fail_kernel_compile = true;
    EXPECT_EQ(run(handle), 8);
    EXPECT_EQ(count_logged("Fail to compile model for kernel.\n"), 1);
    EXPECT_EQ(run(handle), 8);  // same size, still no kernel compilation
}

TEST_F(CodesTest, ReadySlotWithoutCompilationGives8) {
    const uint64_t handle = make_instance();
    interception().fail_main_compile = true;
    EXPECT_EQ(run(handle), 2);
    backend(handle).wait_for_update();
    EXPECT_EQ(run(handle), 8);
    EXPECT_EQ(count_logged("Output model is null.\n"), 1);
}

TEST_F(CodesTest, ChipTooSlowForTheFrameGives9) {
    // MT6877 costs 20: 1280 x 720 is about 35.6 of the budget of 33.
    const uint64_t handle = make_instance();
    EXPECT_EQ(run(handle, 1280, 720), 9);
    EXPECT_EQ(count_logged("Try to run on low end device without high-performance enabled.\n"), 1);
    EXPECT_EQ(run(handle), 2);  // a smaller frame builds as usual
}

TEST_F(CodesTest, MissingInputMemoryGives11) {
    const uint64_t handle = make_instance();
    build(handle);
    interception().hide_main_input = true;
    EXPECT_EQ(run(handle), 11);
    EXPECT_EQ(count_logged("Fail to fetch input buffer on SRQIVExt.\n"), 1);
    interception().hide_main_input = false;
    EXPECT_EQ(run(handle), 0);  // the instance stays usable
}

TEST_F(CodesTest, FailedStage1OnASerialFrameGives12) {
    const uint64_t handle = make_instance();
    build(handle);
    // A stage-1 proxy whose program the context no longer has fails the step
    // (and clears the context's proxies); frames far apart run serially,
    // where the stage-1 result counts.
    const EGLProxyKey key{64, 32, egl_->context(), GL_NEAREST, &backend(handle), srqiv::make_format_stage(1, 1),
                          0x203};
    EGLTextureProxy* stage1 = srqiv::acquire_proxy(&key, false, nullptr);
    ASSERT_NE(stage1, nullptr);
    glDeleteProgram(stage1->program());
    g_now += 120;
    EXPECT_EQ(run(handle), 12);
    EXPECT_EQ(count_logged("Proxy is expired and release all associated resources now.\n"), 1);
}

TEST_F(CodesTest, UnknownOutputQuantisationGives13) {
    ContainerOptions options;
    options.quant_override = R"({"inmap_scale": 0.003921569, "inmap_zp": 0,
                                 "expanded_scale": 0.003921569, "expanded_zp": 0})";
    const uint64_t handle = make_instance(5, options);
    EXPECT_EQ(count_logged("Cannot fetch quant information\n"), 1);
    EXPECT_EQ(run(handle), 2);
    backend(handle).wait_for_update();
    EXPECT_EQ(run(handle), 13);
    EXPECT_EQ(count_logged("Wrong Q information on output map\n"), 1);
    EXPECT_EQ(run(handle), 13);
}

TEST_F(CodesTest, InputThatCannotBeAllocatedGives14) {
    const uint64_t handle = make_instance();
    // The model input of a 2^30 x 2^30 frame does not fit any address space.
    SRTextureParams p = frame(input_, 1 << 29, 1 << 29);
    EXPECT_EQ(do_super_resolution_with_texture(handle, &p), 14);
    EXPECT_EQ(count_logged("Fail to allocate `preprocessed_ui8_ptr`.\n"), 1);
    EXPECT_EQ(run(handle), 2);
}

// Every other buffer of the frame road whose allocation can fail (the model
// input is refused for real above), each in the state where the road asks for it: the frame gives 14 (or, for the copy handed to a
// scheduled update, 0 without the update) and the instance recovers.
enum class RoadState {
    kFresh,             // the first frame rebuilds
    kAfterFailedBuild,  // both slots empty, no rebuild pending
    kBuilt,
    kUpdateDue,         // built, and the other slot is due
};

struct AllocationCase {
    const char* name;
    RoadState state;
    srqiv::ExtBuffer buffer;
    int code;
    const char* message;
    const char* second_message;  // or null
    int code_after;              // the next frame's, with memory back
};

void PrintTo(const AllocationCase& k, std::ostream* os) { *os << k.name; }

std::atomic<int> g_failing_buffer{-1};
bool fail_chosen_buffer(srqiv::ExtBuffer buffer) { return int(buffer) == g_failing_buffer.load(); }

class AllocationTest : public CodesTest, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(AllocationTest, FailureGivesItsCodeAndTheInstanceRecovers) {
    const AllocationCase& k = GetParam();
    const uint64_t handle = make_instance();
    switch (k.state) {
        case RoadState::kFresh:
            break;
        case RoadState::kAfterFailedBuild:
            interception().fail_kernel_inference = true;
            ASSERT_EQ(run(handle), 2);
            backend(handle).wait_for_update();
            ASSERT_EQ(count_logged("Update failed\n"), 1);
            interception().fail_kernel_inference = false;
            break;
        case RoadState::kBuilt:
            build(handle);
            break;
        case RoadState::kUpdateDue:
            build(handle);
            g_now += 5500;  // slot a is old, slot b empty
            break;
    }
    g_failing_buffer = int(k.buffer);
    srqiv::set_buffer_failure_for_testing(fail_chosen_buffer);
    EXPECT_EQ(run(handle), k.code);
    EXPECT_EQ(count_logged(k.message), 1);
    if (k.second_message != nullptr) {
        EXPECT_EQ(count_logged(k.second_message), 1);
    }
    backend(handle).wait_for_update();
    const int compiles = interception().main_compiles.load();
    srqiv::set_buffer_failure_for_testing(nullptr);
    EXPECT_EQ(run(handle), k.code_after);
    if (k.state == RoadState::kUpdateDue) {
        EXPECT_EQ(compiles, 1);  // no update without its input
        backend(handle).wait_for_update();
        EXPECT_EQ(interception().main_compiles.load(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, AllocationTest,
    ::testing::Values(
        AllocationCase{"RebuildInput", RoadState::kFresh, srqiv::ExtBuffer::kFrameBytes, 14,
                       "Fail to allocate `processed_input_u8` during rebuild.\n",
                       "Fail to rebuild and set_need_rebuild() now.\n", 2},
        AllocationCase{"RebuildHalfFloats", RoadState::kFresh, srqiv::ExtBuffer::kHalfFloats, 14,
                       "Fail to allocate `copied_input` during rebuild.\n",
                       "Fail to rebuild and set_need_rebuild() now.\n", 2},
        AllocationCase{"RestartInput", RoadState::kAfterFailedBuild, srqiv::ExtBuffer::kFrameBytes, 14,
                       "Fail to allocate `processed_input_u8` during rebuild\xE2\x80\x94" "2.\n", nullptr, 2},
        AllocationCase{"RestartHalfFloats", RoadState::kAfterFailedBuild, srqiv::ExtBuffer::kHalfFloats, 14,
                       "Fail to allocate `copied_input` during rebuild-2.\n", nullptr, 2},
        AllocationCase{"GradientBuffer", RoadState::kBuilt, srqiv::ExtBuffer::kGradients, 14,
                       "Fail to allocate grad buffer.\n", nullptr, 0},
        AllocationCase{"UpdateInput", RoadState::kUpdateDue, srqiv::ExtBuffer::kHalfFloats, 0,
                       "Fail to allocate temp tensor during updating. Try later.\n", nullptr, 0}),
    [](const ::testing::TestParamInfo<AllocationCase>& info) { return std::string(info.param.name); });

TEST_F(CodesTest, FailedInferenceGives99) {
    const uint64_t handle = make_instance();
    build(handle);
    interception().fail_main_inference = true;
    EXPECT_EQ(run(handle), 99);
    EXPECT_EQ(count_logged("Fail to inference on SRQIVExt.\n"), 1);
}

TEST_F(CodesTest, MissingStage1ProxyGives99) {
    const uint64_t handle = make_instance();
    build(handle);
    EGLContext context = egl_->context();
    srqiv::release_proxies_if([context](const EGLProxyKey& key) { return key.context == context; }, true);
    EXPECT_EQ(run(handle), 99);
    EXPECT_EQ(count_logged("Fail to fetch stage-1 proxy.\n"), 1);
}

TEST_F(CodesTest, FailedKernelRunIsNeverQuantisedIntoTheMainNetwork) {
    const uint64_t handle = make_instance();
    interception().fail_kernel_inference = true;
    EXPECT_EQ(run(handle), 2);
    backend(handle).wait_for_update();
    EXPECT_EQ(count_logged("Update failed\n"), 1);
    EXPECT_EQ(interception().weight_updates.load(), 0);
    EXPECT_EQ(interception().main_compiles.load(), 0);
    // The slot went back to empty and is paused for 2 s.
    EXPECT_EQ(run(handle), 2);
    backend(handle).wait_for_update();
    EXPECT_EQ(interception().weight_updates.load(), 0);
    interception().fail_kernel_inference = false;
    g_now += 2000;
    EXPECT_EQ(run(handle), 2);
    backend(handle).wait_for_update();
    EXPECT_EQ(interception().weight_updates.load(), 1);
    EXPECT_EQ(run(handle), 0);
}

TEST_F(CodesTest, UpdateThreadRebuildsTheOtherSlotAfterTheInterval) {
    const uint64_t handle = make_instance(2);  // below 5 s: 5 s
    EXPECT_EQ(backend(handle).update_interval_ms(), 5000);
    build(handle);
    EXPECT_EQ(interception().main_compiles.load(), 1);
    g_now += 4000;
    EXPECT_EQ(run(handle), 0);
    backend(handle).wait_for_update();
    EXPECT_EQ(interception().main_compiles.load(), 1);  // not old yet
    g_now += 1500;
    EXPECT_EQ(run(handle), 0);  // slot a is old, slot b empty: b is built
    backend(handle).wait_for_update();
    EXPECT_EQ(interception().main_compiles.load(), 2);
    EXPECT_EQ(interception().kernel_inferences.load(), 2);
    EXPECT_EQ(run(handle), 0);  // now on slot b
}

TEST_F(CodesTest, NoScheduledUpdatesAboveOneHour) {
    const uint64_t handle = make_instance(4000);
    EXPECT_EQ(backend(handle).update_interval_ms(), 4000000);
    build(handle);
    g_now += 5000000;
    EXPECT_EQ(run(handle), 0);
    backend(handle).wait_for_update();
    EXPECT_EQ(interception().main_compiles.load(), 1);
}

TEST_F(CodesTest, FlatFramePostponesTheUpdate) {
    const uint64_t handle = create(write_container({}), 5);
    std::vector<uint8_t> black(64 * 32 * 4, 0);
    input_ = make_texture(64, 32, black);
    EXPECT_EQ(run(handle), 2);
    backend(handle).wait_for_update();
    EXPECT_EQ(interception().kernel_inferences.load(), 0);
    EXPECT_EQ(run(handle), 2);  // the slot went back to empty: a new try, still paused
    backend(handle).wait_for_update();
    EXPECT_EQ(interception().kernel_inferences.load(), 0);
}

TEST_F(CodesTest, PipelinedFrameLeavesTheRunningInferenceInputAlone) {
    const uint64_t handle = make_instance();
    build(handle);
    // Two different pictures in turn, frames close together: every frame's
    // input is ready while the previous frame's inference still runs.
    std::vector<uint8_t> other = make_input_picture(64, 32);
    for (size_t k = 0; k < other.size(); k += 4) other[k] = other[k + 1] = other[k + 2] = uint8_t(255 - other[k]);
    const GLuint inputs[2] = {input_, make_texture(64, 32, other)};
    interception().main_inference_delay_ms = 50;
    for (int k = 0; k < 6; ++k) {
        SRTextureParams p = frame(inputs[k % 2], 64, 32);
        ASSERT_EQ(do_super_resolution_with_texture(handle, &p), 0);
        release_internal_texture(p.output_handle);
    }
    EXPECT_EQ(interception().inputs_changed_while_running.load(), 0);
}

TEST_F(CodesTest, FirstFrameOnANewCompilationRunsOnItsOwnInput) {
    const uint64_t handle = make_instance();
    build(handle);
    EXPECT_EQ(run(handle), 0);  // frames close together: pipelined
    // A new size gets a compilation with new memories while frames keep
    // following each other closely: its first frame must not run the network
    // on an input memory the road has not written yet.
    EXPECT_EQ(run(handle, 32, 32), 2);
    backend(handle).wait_for_update();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(run(handle, 32, 32), 0);
    EXPECT_EQ(interception().main_inferences_on_blank_input.load(), 0);
}

TEST_F(CodesTest, ContainerWithModelPadIsRefused) {
    ContainerOptions options;
    options.model_pad = 1;
    uint64_t handle = 0;
    EXPECT_EQ(init_instance(nullptr, nullptr, write_container(options).c_str(), &handle, 5, 1), 9);
    EXPECT_EQ(count_logged("Model is not valid for SRQIVExt which need `model_pad == 0`.\n"), 1);
}

// Containers whose fields the payload cannot back: the road used to take
// them (an offset of 100,000 into the main network, a count past the weights
// the kernel network gives) and run. Each is refused when the container is
// loaded, before the back end reads a byte of the networks, with the field
// named; init_instance reports that no back end could be made.
struct BadContainer {
    const char* name;
    void (*mutate)(ContainerOptions&);
    const char* message;
};

const BadContainer kBadContainers[] = {
    {"offset_past_the_network", [](ContainerOptions& o) { o.dcnn_offset = 100000000; }, "past the"},
    {"negative_offset", [](ContainerOptions& o) { o.dcnn_offset = -4; }, "DCNN byte offset -4 is negative\n"},
    {"negative_count", [](ContainerOptions& o) { o.dcnn_count = -144; }, "DCNN element count -144 is negative\n"},
    {"count_overflowing_with_offset",
     [](ContainerOptions& o) {
         o.dcnn_offset = 2147483600;
         o.dcnn_count = 1073741824;
     },
     "past the"},
    {"unknown_element_kind", [](ContainerOptions& o) { o.dcnn_kind = 9; }, "DCNN element kind 9 is unknown\n"},
    {"negative_pad", [](ContainerOptions& o) { o.model_pad = -2; }, "Model pad -2 is outside [0, 64]\n"},
    {"quant_not_json", [](ContainerOptions& o) { o.quant_override = "inmap_scale=0.5"; },
     "Quantisation parameters are not a JSON object\n"},
};

class BadContainerTest : public CodesTest, public ::testing::WithParamInterface<BadContainer> {};

TEST_P(BadContainerTest, RefusedAtLoadWithTheFieldNamed) {
    ContainerOptions options;
    GetParam().mutate(options);
    uint64_t handle = 0;
    EXPECT_EQ(init_instance(nullptr, nullptr, write_container(options).c_str(), &handle, 5, 1), 9);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(orvia::platform::log_contains("QIVJNI", GetParam().message)) << GetParam().message;
    EXPECT_EQ(count_logged("Fail to fetch Model for SRQIVExt backend.\n"), 1);
}

INSTANTIATE_TEST_SUITE_P(Fields, BadContainerTest, ::testing::ValuesIn(kBadContainers),
                         [](const ::testing::TestParamInfo<BadContainer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace srqiv_ext_test
