// The frame road through the exports, with a scripted back end and real GL.
#include <cmath>
#include <future>
#include <thread>

#include "road_fixture.h"
#include "srqiv/egl_proxy_key.h"
#include "srqiv/egl_texture_proxy.h"
#include "srqiv/proxy_cache.h"

namespace srqiv_test {
namespace {

// Grey 128 through stage 1: Y = 0.8549172 x 128/255 + 0.0625, as a byte.
constexpr int kGreyY = 125;
// A network output of 0 through the plain third stage: tanh(0) x 0.58215 +
// 0.50938 on grey chroma.
constexpr float kGreyOut = 0.5093812f;

// The plain case: no texture from the caller, so the engine's own comes back in the record, twice
// 16 by 8.
TEST_F(RoadTest, FrameRunsBothStagesAndHandsOutTheOutput) {
    auto backend = std::make_shared<ScriptedBackend>();
    const uint64_t handle = create(backend);
    ASSERT_NE(handle, 0u);
    SRTextureParams params = frame(make_texture(16, 8, 128, 128, 128), 16, 8);
    ASSERT_EQ(do_super_resolution_with_texture(handle, &params), 0);

    EXPECT_TRUE(backend->pipelining_allowed);
    ASSERT_EQ(backend->input_y.size(), 16u * 8u);
    // The formula gives 0.4916, or 125.4 as a byte, so one step either way covers rounding.
    for (uint8_t y : backend->input_y) EXPECT_NEAR(y, kGreyY, 1);
    EXPECT_EQ(backend->pre_process_channels, 1);  // no container: one channel

    EXPECT_EQ(params.output_width, 32);
    EXPECT_EQ(params.output_height, 16);
    ASSERT_NE(params.output_texture, 0u);
    auto* proxy = static_cast<EGLTextureProxy*>(params.output_handle);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->texture(), params.output_texture);
    EXPECT_EQ(proxy->holds(), 2);  // the cache's and the caller's
    for (float v : read_rgba_float(params.output_texture, 32, 16)) {
        if (v != 1.0f) {  // alpha is 1
            EXPECT_NEAR(v, kGreyOut, 0.01f);
        }
    }
    // The framebuffer is unbound once for the frame, not once for each stage.
    EXPECT_EQ(count_logged("Unbind framebuffer\n"), 1);
    EXPECT_EQ(release_instance(handle), 0);
    // The instance and its cache entries are already gone here; the caller's hold alone has kept
    // the proxy alive.
    EXPECT_EQ(release_internal_texture(proxy), 0);
}

// The odd values put into the record show that a frame drawn into the caller's texture leaves all
// output fields untouched.
TEST_F(RoadTest, CallerTextureReceivesThePictureAndNothingIsHandedOut) {
    auto backend = std::make_shared<ScriptedBackend>();
    const uint64_t handle = create(backend);
    SRTextureParams params = frame(make_texture(8, 8, 128, 128, 128), 8, 8);
    // The target has to be double the 8 by 8 input in both directions, the size the third stage
    // draws.
    const GLuint target = make_texture(16, 16, 0, 0, 0);
    params.output_texture = target;
    params.output_width = -1;
    params.output_height = -2;
    params.output_handle = &params;
    ASSERT_EQ(do_super_resolution_with_texture(handle, &params), 0);
    EXPECT_EQ(params.output_texture, target);
    EXPECT_EQ(params.output_width, -1);
    EXPECT_EQ(params.output_height, -2);
    EXPECT_EQ(params.output_handle, &params);
    std::vector<uint8_t> pixels = read_rgba8(target, 16, 16);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        // 0.5093812 x 255 is about 129.9, and the target stores whole bytes, hence the tolerance
        // of 2.
        EXPECT_NEAR(pixels[i], kGreyOut * 255, 2.0);
        EXPECT_NEAR(pixels[i + 1], kGreyOut * 255, 2.0);
        EXPECT_NEAR(pixels[i + 2], kGreyOut * 255, 2.0);
    }
    // The engine's own output proxy keeps only the cache's hold.
    EGLProxyKey key{16, 16, egl_->context(), GL_NEAREST, backend.get(), srqiv::make_format_stage(22, 3), 0x300};
    // With false a miss returns null instead of making a proxy, so the key must equal the one
    // output_step builds in every field. The lookup itself adds no hold, or the count below would
    // be 2.
    EGLTextureProxy* own = srqiv::acquire_proxy(&key, false, nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->holds(), 1);
    EXPECT_EQ(release_instance(handle), 0);
}

// Each direction has its own step: 1001 goes up to 1008 by eights and 9 to 12 by fours. The
// reported output doubles the rounded size, not the input's, giving 2016 by 24.
TEST_F(RoadTest, FrameSizeIsRoundedUpToTheBackendsSteps) {
    auto backend = std::make_shared<ScriptedBackend>();
    backend->width_align_ = 8;
    backend->height_align_ = 4;
    const uint64_t handle = create(backend);
    SRTextureParams params = frame(make_texture(1001, 9, 128, 128, 128), 1001, 9);
    ASSERT_EQ(do_super_resolution_with_texture(handle, &params), 0);
    ASSERT_EQ(backend->process_sizes.size(), 1u);
    EXPECT_EQ(backend->process_sizes[0], std::make_pair(1008, 12));
    EXPECT_EQ(params.output_width, 2016);
    EXPECT_EQ(params.output_height, 24);
    EXPECT_EQ(release_instance(handle), 0);
    EXPECT_EQ(release_internal_texture(params.output_handle), 0);
}

// Equal size, context and instance make equal keys, so the second frame draws into the proxy the
// first one handed out.
TEST_F(RoadTest, EveryFrameHandsOutTheSameProxyWithOneMoreHold) {
    auto backend = std::make_shared<ScriptedBackend>();
    const uint64_t handle = create(backend);
    const GLuint input = make_texture(8, 4, 128, 128, 128);
    SRTextureParams first = frame(input, 8, 4);
    SRTextureParams second = frame(input, 8, 4);
    ASSERT_EQ(do_super_resolution_with_texture(handle, &first), 0);
    ASSERT_EQ(do_super_resolution_with_texture(handle, &second), 0);
    ASSERT_EQ(first.output_handle, second.output_handle);
    auto* proxy = static_cast<EGLTextureProxy*>(first.output_handle);
    // One hold for the cache and one for each of the two frames, even though both records carry
    // the same pointer. Each frame's hold has to be given back separately.
    EXPECT_EQ(proxy->holds(), 3);
    EXPECT_EQ(release_internal_texture(proxy), 0);
    EXPECT_EQ(proxy->holds(), 2);
    // The release drops the cache's hold; the caller's keeps the texture alive.
    EXPECT_EQ(release_instance(handle), 0);
    // Of the two holds left, the cache's goes with the instance, so reading the proxy here is
    // still valid.
    EXPECT_EQ(proxy->holds(), 1);
    EXPECT_EQ(release_internal_texture(proxy), 0);  // the last hold: destroyed
    // The proxy no longer exists, so only its address may be used; the call has to look it up in
    // the cache before reading through it.
    EXPECT_EQ(release_internal_texture(proxy), 99);
}

TEST_F(RoadTest, ReleaseInternalTextureRefusesWhatIsNotACachedProxy) {
    EXPECT_EQ(release_internal_texture(nullptr), 99);
    int not_a_proxy = 0;
    // The address of an ordinary int must be turned down as well, which rules out treating the
    // pointer as a proxy before it is found in the cache.
    EXPECT_EQ(release_internal_texture(&not_a_proxy), 99);
}

// Three kinds of dead handle give the same code through the exports: zero, a number never handed
// out, and one already released.
TEST_F(RoadTest, HandlesThatAreNotLiveGiveSeven) {
    SRTextureParams params = frame(0, 8, 8);
    EXPECT_EQ(do_super_resolution_with_texture(0, &params), 7);
    EXPECT_EQ(release_instance(0), 7);
    EXPECT_EQ(will_destoy_eglcontext_by_handle(0, egl_->context()), 7);
    // The null environment and object do no harm because the handle is checked first.
    EXPECT_EQ(will_destoy_eglcontext_by_jobject(0, nullptr, nullptr), 7);
    EXPECT_TRUE(orvia::platform::log_captured().empty());  // handle 0 is refused silently

    const uint64_t unknown = 0x1234560;
    EXPECT_EQ(do_super_resolution_with_texture(unknown, &params), 7);
    EXPECT_EQ(release_instance(unknown), 7);
    EXPECT_EQ(will_destoy_eglcontext_by_handle(unknown, egl_->context()), 7);
    EXPECT_EQ(will_destoy_eglcontext_by_jobject(unknown, nullptr, nullptr), 7);
    // One line for each of the four calls with the unknown handle; the calls with handle 0 add
    // none.
    EXPECT_EQ(count_logged("Instance is nonnull but invalid.\n"), 4);

    const uint64_t released = create(std::make_shared<ScriptedBackend>());
    EXPECT_EQ(release_instance(released), 0);
    EXPECT_EQ(count_logged("Release instance done.\n"), 1);
    EXPECT_EQ(do_super_resolution_with_texture(released, &params), 7);
    // A second release of the same handle finds no entry in the registry and reports 7 instead of
    // destroying twice.
    EXPECT_EQ(release_instance(released), 7);
}

TEST_F(RoadTest, FailedCreationGivesNineAndHandleZero) {
    // Starts at a nonzero value so that the 0 checked below must have been written by the failing
    // call.
    uint64_t handle = 42;
    EXPECT_EQ(init_instance(nullptr, nullptr, "", &handle, 5, 1), 9);
    EXPECT_EQ(handle, 0u);
    // The HiAI creator is tried first, then the accelerator's.
    std::vector<std::string> tried;
    auto hiai_backend = std::make_shared<ScriptedBackend>();
    // The first creator returns null to force the fall-through to the second; both note their call
    // in tried, so the order and the arguments can be compared.
    srqiv::set_backend_creators(
        [&](const srqiv::BackendRequest& r) {
            tried.push_back(std::string("hiai ") + r.model_path + " " + std::to_string(r.selector));
            return std::shared_ptr<SRBackend>();
        },
        [&](const srqiv::BackendRequest& r) {
            tried.push_back("accelerator " + std::to_string(r.update_interval_s));
            return hiai_backend;
        });
    EXPECT_EQ(init_instance(nullptr, nullptr, "model.kbm", &handle, 7, 0), 0);
    // The last two arguments of init_instance, 7 and 0, arrive as update_interval_s and selector.
    EXPECT_EQ(tried, (std::vector<std::string>{"hiai model.kbm 0", "accelerator 7"}));
    // A handle is the address of the instance itself.
    EXPECT_EQ(handle, reinterpret_cast<uint64_t>(hiai_backend.get()));
    EXPECT_EQ(release_instance(handle), 0);
    // Without a place for the handle the instance is made and dropped again.
    EXPECT_EQ(init_instance(nullptr, nullptr, "", nullptr, 5, 1), 0);
}

// The instance is created while the level is still accepted, so the refusals below show that each
// frame reads the level again.
TEST_F(RoadTest, SdkBelow26GivesTenFromCreationAndFrames) {
    auto backend = std::make_shared<ScriptedBackend>();
    const uint64_t handle = create(backend);
    SRTextureParams params = frame(make_texture(8, 8, 1, 2, 3), 8, 8);
    // One level just too low, two that are not numbers and a negative one: all count as below 26.
    for (const char* level : {"25", "", "abc", "-30"}) {
        orvia::platform::set_property("ro.build.version.sdk", level);
        uint64_t other = 0;
        EXPECT_EQ(init_instance(nullptr, nullptr, "", &other, 5, 1), 10) << level;
        EXPECT_EQ(do_super_resolution_with_texture(handle, &params), 10) << level;
    }
    // A property that is missing altogether is refused like an unreadable one.
    orvia::platform::unset_property("ro.build.version.sdk");
    EXPECT_EQ(do_super_resolution_with_texture(handle, &params), 10);
    // The refusal comes before the back end is asked for anything.
    EXPECT_TRUE(backend->process_sizes.empty());
    EXPECT_EQ(params.output_texture, 0u);
    // 26 is the lowest level accepted, and the same instance works again without being recreated.
    orvia::platform::set_property("ro.build.version.sdk", "26");
    EXPECT_EQ(do_super_resolution_with_texture(handle, &params), 0);
    EXPECT_EQ(release_instance(handle), 0);
    EXPECT_EQ(release_internal_texture(params.output_handle), 0);
}

TEST_F(RoadTest, NoCurrentContextGivesElevenWithoutUnbinding) {
    auto backend = std::make_shared<ScriptedBackend>();
    const uint64_t handle = create(backend);
    SRTextureParams params = frame(make_texture(8, 8, 1, 2, 3), 8, 8);
    // The input texture is made first, since that needs the context taken away here.
    egl_->release_current();
    orvia::platform::log_clear();
    EXPECT_EQ(do_super_resolution_with_texture(handle, &params), 11);
    EXPECT_EQ(count_logged("Fail to validate GLES Context.\n"), 1);
    // super_resolve_frame returns before its unbind step, as there is no context to make GL calls
    // in.
    EXPECT_EQ(count_logged("Unbind framebuffer\n"), 0);
    EXPECT_TRUE(backend->process_sizes.empty());
    ASSERT_TRUE(egl_->make_current());
    EXPECT_EQ(release_instance(handle), 0);
}

// Each code is returned after a complete road, so the output has been drawn and only the nonzero
// result keeps it from being handed out.
TEST_F(RoadTest, BackendCodesPassThroughAndLeaveTheRecordAlone) {
    for (int code : {2, 8, 9, 11, 12, 13, 14, 99}) {
        auto backend = std::make_shared<ScriptedBackend>(
            [code](ScriptedBackend& self, int w, int h, const srqiv::Stage1Step& s1, const srqiv::OutputStep& out) {
                // The whole road runs, then the back end reports a failure.
                EXPECT_EQ(ScriptedBackend::full_road(self, w, h, s1, out), 0);
                return code;
            });
        const uint64_t handle = create(backend);
        SRTextureParams params = frame(make_texture(8, 8, 1, 2, 3), 8, 8);
        EXPECT_EQ(do_super_resolution_with_texture(handle, &params), code);
        // An untouched record also means no hold was added, so there is nothing for the caller to
        // release after a failure.
        EXPECT_EQ(params.output_texture, 0u);
        EXPECT_EQ(params.output_handle, nullptr);
        EXPECT_EQ(params.output_width, 0);
        EXPECT_EQ(release_instance(handle), 0);
    }
}

TEST_F(RoadTest, StepFailuresAreLoggedAndTheFrameFails) {
    // A buffer format no proxy accepts: stage 1 cannot get its proxy.
    auto backend = std::make_shared<ScriptedBackend>();
    // The format becomes part of the stage 1 key, so the failure shows up at the first
    // acquire_proxy, before anything is drawn.
    backend->format = 5;
    const uint64_t handle = create(backend);
    SRTextureParams params = frame(make_texture(8, 8, 1, 2, 3), 8, 8);
    // The step only reports false; the 12 is what the scripted back end makes of it.
    EXPECT_EQ(do_super_resolution_with_texture(handle, &params), 12);
    EXPECT_EQ(count_logged("Fail to allocate proxy for stage-1\n"), 1);
    EXPECT_EQ(params.output_texture, 0u);
    EXPECT_EQ(release_instance(handle), 0);

    // No origin picture for the third stage.
    auto no_origin = std::make_shared<ScriptedBackend>(
        [](ScriptedBackend&, int w, int h, const srqiv::Stage1Step& s1, const srqiv::OutputStep& out) {
            std::vector<uint8_t> input(static_cast<size_t>(w) * h);
            if (!s1(input.data(), true)) return 12;
            srqiv::SRFrameInfo info;
            // output_step fills the stage 2 buffer and acquires the target before it looks at
            // origin, so the null model outputs do reach post_process. The 99 is this lambda's own
            // choice.
            return out(nullptr, nullptr, nullptr, nullptr, -1.0f, -1.0f, info) ? 0 : 99;
        });
    const uint64_t second = create(no_origin);
    orvia::platform::log_clear();
    EXPECT_EQ(do_super_resolution_with_texture(second, &params), 99);
    EXPECT_EQ(count_logged("Fail to fetch origin yuv proxy.\n"), 1);
    EXPECT_EQ(params.output_texture, 0u);
    EXPECT_EQ(release_instance(second), 0);
}

// Three frames: one fills the cache, one meets the dead program and fails, and one shows that the
// context recovered.
TEST_F(RoadTest, ExpiredStage1ProxyClearsTheContextAndTheNextFrameRebuilds) {
    auto backend = std::make_shared<ScriptedBackend>();
    const uint64_t handle = create(backend);
    SRTextureParams params = frame(make_texture(8, 8, 128, 128, 128), 8, 8);
    ASSERT_EQ(do_super_resolution_with_texture(handle, &params), 0);
    // Gives back the caller's hold now, because the expiry below clears the context's proxies and
    // a later release would find nothing.
    ASSERT_EQ(release_internal_texture(params.output_handle), 0);

    // Must match stage1's key exactly: the unaligned 8 by 8 size, the back end's format, stage 1
    // and its usage bits.
    EGLProxyKey key{8, 8, egl_->context(), GL_NEAREST, backend.get(), srqiv::make_format_stage(1, 1), 0x203};
    EGLTextureProxy* stage1 = srqiv::acquire_proxy(&key, false, nullptr);
    ASSERT_NE(stage1, nullptr);
    // The proxy stays cached while its program is gone, which is what validate_program has to
    // notice on the next frame.
    glDeleteProgram(stage1->program());  // as when the context lost its objects

    params = frame(params.input_texture, 8, 8);
    EXPECT_EQ(do_super_resolution_with_texture(handle, &params), 12);
    EXPECT_EQ(count_logged("Proxy is expired and release all associated resources now.\n"), 1);
    // A lookup that may not create returns null, so the entry was really removed and not just
    // marked.
    EXPECT_EQ(srqiv::acquire_proxy(&key, false, nullptr), nullptr);

    // Success here also depends on stage1 having emptied the GL error queue, since a leftover
    // error would fail the new proxy.
    ASSERT_EQ(do_super_resolution_with_texture(handle, &params), 0);
    for (uint8_t y : backend->input_y) EXPECT_NEAR(y, kGreyY, 1);
    EXPECT_EQ(release_instance(handle), 0);
    EXPECT_EQ(release_internal_texture(params.output_handle), 0);
}

// The first frame is parked inside the back end by two promises: entered reports that it got
// there, proceed lets it go on.
TEST_F(RoadTest, SecondFrameWhileOneRunsIsBusy) {
    std::promise<void> entered, proceed;
    std::shared_future<void> go = proceed.get_future().share();
    auto backend = std::make_shared<ScriptedBackend>(
        [&entered, go](ScriptedBackend&, int, int, const srqiv::Stage1Step&, const srqiv::OutputStep&) {
            // A promise can be set only once, so a second frame that got into the back end would
            // throw here.
            entered.set_value();
            go.wait();
            return 2;
        });
    const uint64_t handle = create(backend);
    SRTextureParams params = frame(make_texture(8, 8, 1, 2, 3), 8, 8);
    // The async policy is needed: a deferred task would not start before get, and the wait on
    // entered would never end.
    std::future<int> running = std::async(std::launch::async, [&] {
        orvia::platform::HeadlessEgl own;  // frames need a context on their thread
        SRTextureParams p = params;
        return do_super_resolution_with_texture(handle, &p);
    });
    // Without this wait the second frame might start first and find the instance idle.
    entered.get_future().wait();
    SRTextureParams other = params;
    // A second frame does not queue; it returns 4 at once while the first is still parked.
    EXPECT_EQ(do_super_resolution_with_texture(handle, &other), 4);
    // A release waits for the running frame instead.
    std::future<int> release = std::async(std::launch::async, [handle] { return release_instance(handle); });
    // Still waiting after 50 ms means the release is blocked by the running frame. It can finish
    // only after proceed is set, so this check has to come first.
    EXPECT_EQ(release.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    proceed.set_value();
    // The parked frame keeps its own code although a release was already waiting for it.
    EXPECT_EQ(running.get(), 2);
    EXPECT_EQ(release.get(), 0);
}

TEST_F(RoadTest, ContextReleaseByHandleDropsTheContextsProxies) {
    auto backend = std::make_shared<ScriptedBackend>();
    const uint64_t handle = create(backend);
    SRTextureParams params = frame(make_texture(8, 8, 128, 128, 128), 8, 8);
    // Asks for a watermark so that the context also owns a watermark texture when it is released.
    params.add_watermark = 1;
    ASSERT_EQ(do_super_resolution_with_texture(handle, &params), 0);

    // Another context matches nothing.
    int other_context = 0;
    // The address of a local int stands for a context no proxy was made in. Matching nothing is
    // still a success, and rebuilds stays at 0.
    EXPECT_EQ(will_destoy_eglcontext_by_handle(handle, &other_context), 0);
    EXPECT_EQ(backend->rebuilds.load(), 0);
    // No context at all is an error, unlike an unknown one.
    EXPECT_EQ(will_destoy_eglcontext_by_handle(handle, EGL_NO_CONTEXT), 99);

    EXPECT_EQ(will_destoy_eglcontext_by_handle(handle, egl_->context()), 0);
    // Only the call that matched something makes the back end rebuild, and it does so once.
    EXPECT_EQ(backend->rebuilds.load(), 1);
    // Even the handed-out texture is gone, whatever its holds.
    EXPECT_EQ(release_internal_texture(params.output_handle), 99);
    // The next frame builds everything anew.
    params = frame(params.input_texture, 8, 8);
    EXPECT_EQ(do_super_resolution_with_texture(handle, &params), 0);
    EXPECT_EQ(release_instance(handle), 0);
    // The proxy made after the context release is an ordinary one again: it outlives the instance
    // through the caller's hold.
    EXPECT_EQ(release_internal_texture(params.output_handle), 0);
}

// The handle is live, so the 99 comes from the null record and not from the handle check.
TEST_F(RoadTest, NullRecordIsRefused) {
    const uint64_t handle = create(std::make_shared<ScriptedBackend>());
    EXPECT_EQ(do_super_resolution_with_texture(handle, nullptr), 99);
    EXPECT_EQ(release_instance(handle), 0);
}

TEST(SRTextureParams, IsTheFiftySixByteRecord) {
    // Checked at compile time because callers fill this record by its layout. output_handle is an
    // 8-byte pointer at 40, so add_watermark begins at 48, and the pointer's alignment makes the
    // total a multiple of 8.
    static_assert(sizeof(SRTextureParams) == 56, "SRTextureParams is 56 bytes");
    EXPECT_EQ(offsetof(SRTextureParams, texture_transform), 16u);
    EXPECT_EQ(offsetof(SRTextureParams, output_handle), 40u);
    EXPECT_EQ(offsetof(SRTextureParams, add_watermark), 48u);
}

}  // namespace
}  // namespace srqiv_test
