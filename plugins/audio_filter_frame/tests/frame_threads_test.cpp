// The frame's host calls against its running worker: options, the invalid
// flag, the event callback and flush while frames flow. The thread
// sanitizer's stage runs this (the frame's tests carry the spatial filter's
// label); elsewhere it checks that every frame is pulled or deleted exactly
// once and that flush leaves the worker a clean start.
#include <audio_filter_frame.h>

#include <gtest/gtest.h>
#include <orvia_host/OrviaJSONItem.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace audio_filter_frame_threads_test {
namespace {

std::atomic<int> g_created{0};
std::atomic<int> g_deleted{0};

struct Frame : IZTFrame {
    explicit Frame(int id) : id(id) { ++g_created; }
    ~Frame() override { ++g_deleted; }
    frameInfo& getInfo() override { return info; }
    int id;
    frameInfo info;
};

constexpr Orvia::AudioFilterTexts kTexts{"flowProbe", "flowProbe init", "flowProbe", "no filter %s"};

// An active filter whose pass hands each frame on and times it, every fifth
// one far too slow for the frame interval, so that the time guard switches
// the filter off from the worker (reporting it) while the host switches it
// on again. `sinceFlush` is state of the worker's that flush resets in its
// last step, as the enhancement filter closes the dump files its worker
// writes.
class FlowProbe : public Orvia::AudioFilterFrame {
public:
    FlowProbe() : AudioFilterFrame(kTexts, {"flow"}, 0, {}, {}, true) {}
    // The worker calls this class's FilterLoop: it stops before the members
    // it uses go.
    ~FlowProbe() override { stopWorker(); }

    int FilterLoop() override {
        while (!inputQueue.empty() && outputQueue.producerCount() <= 1) {
            auto* frame = static_cast<Frame*>(inputQueue.pop());
            ++sinceFlush;
            checkTimeConsume(frame->id % 5 == 4 ? 100 : 0);
            queueOutput(frame);
        }
        return 0;
    }
    void afterFlush() override { sinceFlush = 0; }

protected:
    void applyFilterOptions(const OrviaJSONItem& json) override {
        std::lock_guard<std::mutex> lock(optionMutex);
        if (json.hasItem("path")) path = json.getString("path", "");
    }

private:
    int sinceFlush = 0;
    std::mutex optionMutex;
    std::string path;
};

TEST(FrameThreads, OptionsCallbackAndFlushWhileFramesFlow) {
    g_created = 0;
    g_deleted = 0;
    std::atomic<int> events{0};
    {
        FlowProbe filter;
        filter.setDCA([&](int, const std::string&) { ++events; });
        filter.setInvalid(false);
        ASSERT_EQ(filter.init(0), 1);

        std::atomic<bool> done{false};
        std::thread host([&] {
            for (int round = 0; !done.load(); ++round) {
                filter.setOption(filterPrototype::VIDEO_FPS_OPTION, round % 2 ? "30" : "25", "");
                filter.setOption(filterPrototype::PLAYER_SPEED_OPTION, round % 5 == 4 ? "3" : "1", "");
                filter.setOption(filterPrototype::FILTER_OPTION, round % 2 ? R"({"path": "/a"})" : R"({"x": 1})", "");
                filter.setCurrentTarget(round % 2 ? "speaker" : "headphones");
                filter.setDCA([&](int, const std::string&) { ++events; });
                filter.setInvalid(round % 4 == 3);
                std::this_thread::yield();
            }
        });
        // One host thread pushes; another pulls and, now and then, flushes
        // (flush never overlaps pull, as the header asks; push may).
        std::atomic<bool> pushedAll{false};
        std::thread pusher([&] {
            for (int pushed = 0; pushed < 400;) {
                std::unique_ptr<IZTFrame> frame(new Frame(pushed));
                if (filter.push(frame, 0) == 0)
                    ++pushed;
                else
                    std::this_thread::yield();
            }
            pushedAll = true;
        });
        int pulled = 0, last = -1;
        for (int round = 0; !(pushedAll.load() && g_deleted.load() >= g_created.load()); ++round) {
            std::unique_ptr<IZTFrame> out;
            if (filter.pull(out, 0) == 0) {
                const int id = static_cast<Frame*>(out.get())->id;
                EXPECT_GT(id, last) << "frames come out in order";
                last = id;
                ++pulled;
            } else {
                std::this_thread::yield();
            }
            out.reset();
            if (round % 50 == 49) filter.flush();
        }
        pusher.join();
        done = true;
        host.join();
        EXPECT_GT(pulled, 0);
    }
    EXPECT_EQ(g_deleted.load(), g_created.load()) << "every frame pulled or deleted, once";
}

}  // namespace
}  // namespace audio_filter_frame_threads_test
