// Creation, frames and release on three threads at once (run under the
// thread sanitizer): lookups never race with creation or release.
#include <atomic>
#include <random>
#include <thread>

#include "road_fixture.h"
#include "srqiv/instance_registry.h"
#include "srqiv/proxy_cache.h"

namespace srqiv_test {
namespace {

TEST_F(RoadTest, CreateFramesAndReleaseOnThreeThreads) {
    // Creators are installed once; instances come and go.
    srqiv::set_backend_creators(nullptr, [](const srqiv::BackendRequest&) {
        return std::make_shared<ScriptedBackend>();
    });
    constexpr int kSlots = 4;
    std::atomic<uint64_t> slots[kSlots];
    for (auto& s : slots) s = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> frames_done{0}, created{0}, released{0};

    // Thread 1: creates instances into free slots.
    std::thread creator([&] {
        for (int i = 0; i < 200; ++i) {
            uint64_t handle = 0;
            if (init_instance(nullptr, nullptr, "", &handle, 5, 1) != 0) continue;
            ++created;
            uint64_t expected = 0;
            if (!slots[i % kSlots].compare_exchange_strong(expected, handle)) {
                EXPECT_EQ(release_instance(handle), 0);
                ++released;
            }
        }
    });
    // Thread 2: runs frames on whatever is in the slots, with its own context.
    std::thread framer([&] {
        orvia::platform::HeadlessEgl egl;
        ASSERT_TRUE(egl.ok()) << egl.error();
        const GLuint input = make_texture(8, 8, 128, 128, 128);
        // Until the other two are done and some frames have run through. The
        // instance left in slot 0 at the end answers every frame, so this ends
        // however slowly the machine runs; a hang is left to the test time-out.
        for (int i = 0; !stop || frames_done < 20; ++i) {
            SRTextureParams params = frame(input, 8, 8);
            int code = do_super_resolution_with_texture(slots[i % kSlots].load(), &params);
            EXPECT_TRUE(code == 0 || code == 4 || code == 7) << code;
            if (code == 0) {
                ++frames_done;
                EXPECT_EQ(release_internal_texture(params.output_handle), 0);
            }
        }
        EGLContext context = egl.context();
        srqiv::release_proxies_if([context](const EGLProxyKey& key) { return key.context == context; }, true);
        srqiv::drop_watermark_of_context(context);
        glDeleteTextures(1, &input);
        textures_.pop_back();
    });
    // Thread 3: releases what it finds in the slots.
    std::thread releaser([&] {
        std::mt19937 random(7);
        for (int i = 0; i < 300; ++i) {
            uint64_t handle = slots[random() % kSlots].exchange(0);
            if (handle != 0) {
                EXPECT_EQ(release_instance(handle), 0);
                ++released;
            }
            std::this_thread::yield();
        }
    });
    creator.join();
    releaser.join();
    // One instance stays for the frames still to come.
    uint64_t last = 0;
    ASSERT_EQ(init_instance(nullptr, nullptr, "", &last, 5, 1), 0);
    ++created;
    if (uint64_t old = slots[0].exchange(last)) {
        EXPECT_EQ(release_instance(old), 0);
        ++released;
    }
    stop = true;
    framer.join();
    for (auto& s : slots) {
        if (uint64_t handle = s.exchange(0)) {
            EXPECT_EQ(release_instance(handle), 0);
            ++released;
        }
    }
    EXPECT_EQ(created.load(), released.load());
    EXPECT_EQ(srqiv::instance_registry().size(), 0u);
    EXPECT_GT(frames_done.load(), 0);
}

}  // namespace
}  // namespace srqiv_test
