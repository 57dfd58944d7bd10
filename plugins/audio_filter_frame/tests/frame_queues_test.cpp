// The frame queues of the audio filters: each side counts with its own calls,
// and a full queue (which the filter's rules never let happen) is logged and
// never loses a frame without a word.
#include <audio_filter_frame.h>

#include <gtest/gtest.h>
#include <orvia_platform/host_control.h>

#include <memory>
#include <string>
#include <vector>

namespace audio_filter_frame_test {
namespace {

using Orvia::FrameRing;

// A frame that records its deletion.
struct CountedFrame : IZTFrame {
    CountedFrame(int id, std::vector<int>* deleted) : id(id), deleted(deleted) {}
    ~CountedFrame() override { deleted->push_back(id); }
    frameInfo& getInfo() override { return info; }
    int id;
    std::vector<int>* deleted;
    frameInfo info;
};

constexpr Orvia::AudioFilterTexts kTexts{"queueProbe", "queueProbe init", "queueProbe", "no filter %s"};

// An instance without a worker (active, init never called), so nothing but
// the test takes frames out of its queues.
class QueueProbe : public Orvia::AudioFilterFrame {
public:
    QueueProbe() : AudioFilterFrame(kTexts, {"probe"}, 0, {}, {}, true) {}
    int FilterLoop() override { return 0; }
    using AudioFilterFrame::queueInput;
    using AudioFilterFrame::queueOutput;
    FrameRing& input() { return inputQueue; }
    FrameRing& output() { return outputQueue; }
};

std::vector<orvia::host::LogLine> errors() {
    std::vector<orvia::host::LogLine> out;
    for (const auto& line : orvia::host::log_captured())
        if (line.level == 16) out.push_back(line);
    return out;
}

class FrameQueues : public ::testing::Test {
protected:
    void SetUp() override {
        orvia::host::set_log_capture(true);
        orvia::host::log_clear();
    }
    void TearDown() override {
        orvia::host::log_clear();
        orvia::host::set_log_capture(false);
    }
    std::vector<int> deleted;
};

TEST_F(FrameQueues, AFullInputQueueLeavesTheFrameWithTheCallerAndSaysSo) {
    {
        QueueProbe filter;
        for (int i = 0; i < static_cast<int>(FrameRing::kCapacity); ++i) {
            std::unique_ptr<IZTFrame> frame(new CountedFrame(i, &deleted));
            ASSERT_TRUE(filter.queueInput(frame));
            EXPECT_EQ(frame, nullptr) << "the ring holds frame " << i;
            EXPECT_EQ(filter.input().producerCount(), static_cast<size_t>(i + 1));
        }
        EXPECT_TRUE(errors().empty());

        auto* last = new CountedFrame(10, &deleted);
        std::unique_ptr<IZTFrame> frame(last);
        EXPECT_FALSE(filter.queueInput(frame));
        EXPECT_EQ(frame.get(), last) << "a refused frame stays with the caller";
        EXPECT_TRUE(deleted.empty());
        const auto lines = errors();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].tag, "queueProbe");
        EXPECT_NE(lines[0].text.find("input queue full"), std::string::npos) << lines[0].text;

        // The ten queued frames are all there, oldest first.
        for (int i = 0; i < static_cast<int>(FrameRing::kCapacity); ++i) {
            IZTFrame* f = filter.input().pop();
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(static_cast<CountedFrame*>(f)->id, i);
            delete f;
        }
    }
    EXPECT_EQ(deleted.size(), FrameRing::kCapacity + 1);
}

TEST_F(FrameQueues, AFullOutputQueueDeletesTheFrameAndSaysSo) {
    QueueProbe filter;
    for (int i = 0; i < static_cast<int>(FrameRing::kCapacity); ++i) {
        filter.queueOutput(new CountedFrame(i, &deleted));
        EXPECT_EQ(filter.output().producerCount(), static_cast<size_t>(i + 1));
    }
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(deleted.empty());

    filter.queueOutput(new CountedFrame(10, &deleted));
    EXPECT_EQ(deleted, std::vector<int>{10}) << "the frame nobody can take is freed, not lost";
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "queueProbe");
    EXPECT_NE(lines[0].text.find("output queue full"), std::string::npos) << lines[0].text;

    // pull hands out the ten that fitted, oldest first, and nothing more.
    for (int i = 0; i < static_cast<int>(FrameRing::kCapacity); ++i) {
        std::unique_ptr<IZTFrame> out;
        ASSERT_EQ(filter.pull(out, 0), 0);
        EXPECT_EQ(static_cast<CountedFrame*>(out.get())->id, i);
    }
    std::unique_ptr<IZTFrame> none;
    EXPECT_EQ(filter.pull(none, 0), -11);
    EXPECT_EQ(deleted.size(), FrameRing::kCapacity + 1);
}

}  // namespace
}  // namespace audio_filter_frame_test
