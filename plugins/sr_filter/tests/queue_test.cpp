// The two queues between the host and the engine: order, the -11 answers of
// full and empty queues, and who deletes which frame.
#include <thread>

#include "filter_fixture.h"

namespace sr_filter_test {
namespace {

constexpr int kAgain = -11;

TEST_F(FilterTest, InlineFilterUpscalesInOrder) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    for (uint32_t t = 1; t <= 3; ++t) {
        std::unique_ptr<IZTFrame> frame = texture_frame(320, 180, t);
        ASSERT_EQ(filter->push(frame, 0), 0);
        EXPECT_EQ(frame, nullptr) << "the filter took the frame";
    }
    for (uint32_t t = 1; t <= 3; ++t) {
        std::unique_ptr<IZTFrame> out;
        ASSERT_EQ(filter->pull(out, 0), 0);
        const IZTFrame::frameInfo& info = out->getInfo();
        EXPECT_EQ(info.texture.names[0], t + fake_srqiv::kTextureStep);
        EXPECT_EQ(info.video.width, 640);
        EXPECT_EQ(info.video.height, 360);
        EXPECT_EQ(info.video.format, IZTFrame::TEXTURE_FORMAT);
    }
    const auto calls = fake_srqiv::frame_calls();
    ASSERT_EQ(calls.size(), 3u);
    // Only size and texture go in; everything else is left to the engine.
    for (const auto& c : calls) {
        EXPECT_EQ(c.width, 320);
        EXPECT_EQ(c.height, 180);
        EXPECT_EQ(c.is_external, 0);
        EXPECT_EQ(c.texture_transform, nullptr);
        EXPECT_EQ(c.output_texture, 0u);
        EXPECT_EQ(c.add_watermark, 0);
    }
}

TEST_F(FilterTest, FullOutputRefusesAndKeepsTheFrameWithTheCaller) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    for (uint32_t t = 1; t <= 3; ++t) {
        std::unique_ptr<IZTFrame> frame = texture_frame(320, 180, t);
        ASSERT_EQ(filter->push(frame, 0), 0) << t;
    }
    std::unique_ptr<IZTFrame> refused = texture_frame(320, 180, 4);
    IZTFrame* const kept = refused.get();
    EXPECT_EQ(filter->push(refused, 0), kAgain);
    EXPECT_EQ(refused.get(), kept);
    EXPECT_EQ(fake_srqiv::frame_calls().size(), 3u);

    // One frame out makes room for exactly one more, in order.
    std::unique_ptr<IZTFrame> out;
    ASSERT_EQ(filter->pull(out, 0), 0);
    EXPECT_EQ(filter->push(refused, 0), 0);
    std::unique_ptr<IZTFrame> another = texture_frame(320, 180, 5);
    EXPECT_EQ(filter->push(another, 0), kAgain);
    for (uint32_t t = 2; t <= 4; ++t) {
        ASSERT_EQ(filter->pull(out, 0), 0);
        EXPECT_EQ(out->getInfo().texture.names[0], t + fake_srqiv::kTextureStep);
    }
    EXPECT_EQ(filter->pull(out, 0), kAgain);
}

// An active filter without a running worker (init not called) keeps what is
// pushed: the input takes two frames, the third is refused.
TEST_F(FilterTest, InputTakesTwoWaitingFrames) {
    Orvia::IVideoFilter* prototype = filterPrototype::findVideoFilter("sr");
    std::unique_ptr<Orvia::IVideoFilter> filter(prototype->clone({}, {}, true));
    std::unique_ptr<IZTFrame> a = texture_frame(16, 16, 1), b = texture_frame(16, 16, 2),
                              c = texture_frame(16, 16, 3);
    EXPECT_EQ(filter->push(a, 0), 0);
    EXPECT_EQ(filter->push(b, 0), 0);
    EXPECT_EQ(filter->push(c, 0), kAgain);
    EXPECT_NE(c, nullptr);
    std::unique_ptr<IZTFrame> out;
    EXPECT_EQ(filter->pull(out, 0), kAgain) << "nothing ran the loop";
    // The destructor deletes the two waiting frames.
    filter.reset();
    EXPECT_EQ(CountedFrame::deleted, 2);
}

TEST_F(FilterTest, PullOnEmptyLeavesThePointerAlone) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    std::unique_ptr<IZTFrame> held = texture_frame(16, 16, 9);
    IZTFrame* const before = held.get();
    EXPECT_EQ(filter->pull(held, 0), kAgain);
    EXPECT_EQ(held.get(), before);
    EXPECT_EQ(CountedFrame::deleted, 0);
}

TEST_F(FilterTest, PullDeletesWhatThePointerHeld) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    std::unique_ptr<IZTFrame> frame = texture_frame(16, 16, 1);
    ASSERT_EQ(filter->push(frame, 0), 0);
    std::unique_ptr<IZTFrame> held = texture_frame(16, 16, 9);
    ASSERT_EQ(filter->pull(held, 0), 0);
    EXPECT_EQ(CountedFrame::deleted, 1);
    EXPECT_EQ(held->getInfo().texture.names[0], 1u + fake_srqiv::kTextureStep);
}

TEST_F(FilterTest, FlushDeletesBothQueuesAndKeepsWorking) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    for (uint32_t t = 1; t <= 3; ++t) {
        std::unique_ptr<IZTFrame> frame = texture_frame(320, 180, t);
        ASSERT_EQ(filter->push(frame, 0), 0);
    }
    filter->flush();
    EXPECT_EQ(CountedFrame::deleted, 3);
    std::unique_ptr<IZTFrame> out;
    EXPECT_EQ(filter->pull(out, 0), kAgain);
    out = run_frame(*filter, 320, 180, 8);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getInfo().texture.names[0], 8u + fake_srqiv::kTextureStep);
}

TEST_F(FilterTest, DestructorDeletesQueuedOutput) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    for (uint32_t t = 1; t <= 2; ++t) {
        std::unique_ptr<IZTFrame> frame = texture_frame(320, 180, t);
        ASSERT_EQ(filter->push(frame, 0), 0);
    }
    filter.reset();
    EXPECT_EQ(CountedFrame::deleted, 2);
}

// With `active` the worker thread runs the loop: frames pushed on this
// thread come out on it, in order, and flush can run while it works. The
// host's clock stands still (the fixture's manual clock), so however slowly a
// loaded machine runs the worker, the time guard sees no slow engine call;
// a worker that never delivers is caught by the test's time limit.
TEST_F(FilterTest, WorkerThreadRunsTheLoop) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter(true);
    const uint32_t kFrames = 40;
    uint32_t pushed = 1, pulled = 1;
    while (pulled <= kFrames) {
        if (pushed <= kFrames) {
            std::unique_ptr<IZTFrame> frame = texture_frame(64, 64, pushed);
            if (filter->push(frame, 0) == 0) ++pushed;
        }
        std::unique_ptr<IZTFrame> out;
        if (filter->pull(out, 0) == 0) {
            ASSERT_EQ(out->getInfo().texture.names[0], pulled + fake_srqiv::kTextureStep);
            ++pulled;
        } else {
            std::this_thread::yield();
        }
    }
    EXPECT_FALSE(filter->isInvalid());
    for (int i = 0; i < 20; ++i) {
        std::unique_ptr<IZTFrame> frame = texture_frame(64, 64, 100 + i);
        filter->push(frame, 0);
        filter->flush();
    }
    filter.reset();
    // Every frame was deleted once: by this side after a pull or a refusal,
    // or by the filter's flush and destructor.
    EXPECT_EQ(CountedFrame::deleted.load(), CountedFrame::created.load());
}

}  // namespace
}  // namespace sr_filter_test
