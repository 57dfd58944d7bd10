// The "normal_sr" build's host calls against its running worker, over a
// stand-in processor (tests/fake_srlite.cpp): init while frames wait, and
// every option, the invalid flag and the event callback changed while frames
// flow. The thread sanitizer's stage runs this; elsewhere it checks that
// every frame comes out once, in order, doubled or untouched.
#include <orvia_host/AVZTFrame.h>
#include <orvia_host/filterPrototype.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "sr_video_filter.h"

namespace {

using Orvia::srVideoFilter;

TEST(NormalSrThreads, InitAndOptionsWhileFramesFlow) {
    auto filter = std::make_unique<srVideoFilter>(IZTFrame::videoInfo{64, 32, IZTFrame::TEXTURE_FORMAT},
                                                  IZTFrame::videoInfo{128, 64, IZTFrame::TEXTURE_FORMAT}, true);
    filter->setInvalid(false);
    // Two frames wait before init: the worker init starts takes them while
    // init is still making the processor.
    uint32_t pushed = 0, pulled = 0;
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<IZTFrame> frame = std::make_unique<ZTTextureFrame>(64, 32, pushed + 1);
        ASSERT_EQ(filter->push(frame, 0), 0);
        ++pushed;
    }
    ASSERT_EQ(filter->setOption(filterPrototype::FILTER_CONFIG_KEY_OPTIONS, R"({"path": "/model.cfg"})", ""), 1);
    EXPECT_EQ(filter->init(0), 1);

    std::atomic<bool> done{false};
    std::atomic<int> events{0};
    std::thread host([&] {
        for (int round = 0; !done.load(); ++round) {
            filter->setOption(filterPrototype::FILTER_CONFIG_KEY_OPTIONS,
                              round % 2 ? R"({"path": "/a.cfg"})" : R"({"other": 1})", "");
            filter->setOption(filterPrototype::VIDEO_FPS_OPTION, round % 2 ? "30" : "25", "");
            filter->setOption(filterPrototype::PLAYER_SPEED_OPTION, round % 5 == 4 ? "2.5" : "1.0", "");
            filter->setCurrentTarget(round % 2 ? "surface" : "texture");
            filter->setDCA([&](int, const std::string&) { ++events; });
            filter->setInvalid(round % 4 == 3);
            (void)filter->isInvalid();
            std::this_thread::yield();
        }
    });
    constexpr uint32_t kFrames = 100;
    while (pulled < kFrames) {
        if (pushed < kFrames) {
            std::unique_ptr<IZTFrame> frame = std::make_unique<ZTTextureFrame>(64, 32, pushed + 1);
            if (filter->push(frame, 0) == 0) ++pushed;
        }
        std::unique_ptr<IZTFrame> out;
        if (filter->pull(out, 0) == 0) {
            const IZTFrame::frameInfo& info = out->getInfo();
            const uint32_t texture = info.texture.names[0];
            if (texture == pulled + 1) {
                EXPECT_EQ(info.video.width, 64);
            } else {
                EXPECT_EQ(texture, pulled + 1 + 1000) << "frame " << pulled;
                EXPECT_EQ(info.video.width, 128);
            }
            ++pulled;
        } else {
            std::this_thread::yield();
        }
    }
    done = true;
    host.join();
    // The callback last set is the one the filter calls.
    filter->setInvalid(false);
    filter->setOption(filterPrototype::PLAYER_SPEED_OPTION, "1.0", "");
    const int before = events.load();
    filter->setOption(filterPrototype::PLAYER_SPEED_OPTION, "2.5", "");
    EXPECT_EQ(events.load(), before + 1) << "speed 2.5 at 25 or 30 fps crosses the limit";
}

}  // namespace
