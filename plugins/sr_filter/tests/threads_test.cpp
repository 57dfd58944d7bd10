// The host's calls against a running worker: while frames flow through an
// active filter, another host thread changes every option, switches the
// filter off and on and swaps the event callback, as a player does when
// the user changes the speed mid-stream. The thread sanitizer's stage runs
// this; elsewhere it checks that no frame is lost or delivered twice and
// that the filter ends in the state the last calls asked for.
#include <atomic>
#include <functional>
#include <thread>

#include "filter_fixture.h"

namespace sr_filter_test {
namespace {

// Runs `host` (the option-setting side) on a thread of its own while this
// thread pushes and pulls `frames` frames through `filter`, sizes alternating
// between one the engine takes and one the resolution guard refuses.
void flowWhile(Orvia::IVideoFilter& filter, uint32_t frames, const std::function<void(int)>& host) {
    std::atomic<bool> done{false};
    std::thread options([&] {
        for (int round = 0; !done.load(); ++round) host(round);
    });
    uint32_t pushed = 0, pulled = 0;
    while (pulled < frames) {
        if (pushed < frames) {
            const bool large = (pushed / 7) % 3 == 2;
            std::unique_ptr<IZTFrame> frame = texture_frame(large ? 1280 : 320, large ? 720 : 180, pushed + 1);
            if (filter.push(frame, 0) == 0) ++pushed;
        }
        std::unique_ptr<IZTFrame> out;
        if (filter.pull(out, 0) == 0) {
            // Upscaled or passed through, but always the next frame.
            const uint32_t texture = out->getInfo().texture.names[0];
            EXPECT_TRUE(texture == pulled + 1 || texture == pulled + 1 + fake_srqiv::kTextureStep)
                << "frame " << pulled << " came out as texture " << texture;
            ++pulled;
        } else {
            std::this_thread::yield();
        }
    }
    done = true;
    options.join();
}

TEST_F(FilterTest, OptionsInvalidAndCallbackChangeWhileFramesFlow) {
    // Every engine call takes 30 ms of a 40 ms frame interval: the time
    // guard switches the filter off again and again, sending its event from
    // the worker while the host swaps the callback.
    fake_srqiv::Script script;
    script.frame_ms = 30;
    fake_srqiv::set_script(script);
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter(true);
    std::atomic<int> second_events{0};
    flowWhile(*filter, 300, [&](int round) {
        filter->setOption(filterPrototype::VIDEO_FPS_OPTION, round % 2 ? "25" : "30", "");
        filter->setOption(filterPrototype::PLAYER_SPEED_OPTION, round % 5 == 4 ? "2.5" : "1.0", "");
        filter->setOption("unknown", "1", "");
        filter->setCurrentTarget(round % 2 ? "surface" : "texture");
        if (round % 3 == 0)
            filter->setDCA(collect_events());
        else
            filter->setDCA([&](int, const std::string&) { ++second_events; });
        filter->setInvalid(round % 4 == 3);
        (void)filter->isInvalid();
        std::this_thread::yield();
    });
    // The last calls decide: speed 1.0 (the product back under the limit),
    // and the filter switched on again with a fresh window.
    filter->setOption(filterPrototype::PLAYER_SPEED_OPTION, "1.0", "");
    filter->setInvalid(false);
    EXPECT_FALSE(filter->isInvalid());
    EXPECT_GT(fake_srqiv::frame_calls().size(), 0u) << "no frame reached the engine";
    filter.reset();
    EXPECT_EQ(CountedFrame::deleted.load(), CountedFrame::created.load());
}

// flush from the host's frame thread while the worker runs: both queues
// are emptied between two passes of the worker, and frames pushed afterwards
// still come out in order.
TEST_F(FilterTest, FlushWhileTheWorkerRuns) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter(true);
    uint32_t next = 1;
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<IZTFrame> frame = texture_frame(320, 180, next);
            if (filter->push(frame, 0) == 0) ++next;
        }
        filter->flush();
        std::unique_ptr<IZTFrame> out;
        EXPECT_EQ(filter->pull(out, 0), -11) << "round " << round;
    }
    EXPECT_EQ(CountedFrame::deleted.load(), CountedFrame::created.load());
    std::unique_ptr<IZTFrame> frame = texture_frame(320, 180, 5000);
    ASSERT_EQ(filter->push(frame, 0), 0);
    std::unique_ptr<IZTFrame> out;
    while (filter->pull(out, 0) != 0) std::this_thread::yield();
    EXPECT_EQ(out->getInfo().texture.names[0], 5000u + fake_srqiv::kTextureStep);
}

}  // namespace
}  // namespace sr_filter_test
