// A video filter that "upscales" texture frames: twice the size and a new
// texture name (the input name + 1000). It reports every slot the host calls
// through the log so tests can see the host drive it.
#include <orvia_host/IVideoFilter.h>
#include <orvia_host/filterPrototype.h>
#include <orvia_host/zt_log.h>
#include <orvia_host/zt_utils.h>
#include <orvia_host/ztThread.h>

#include <string>

#include "frame_queue.h"

namespace orvia_test {
namespace {

constexpr const char* kVideoTag = "testVideoFilter";

// push fills input_, FilterLoop edits the frame's description and moves it to output_, and pull
// hands it out. The worker thread does the middle step when the filter is active, otherwise push
// does it itself.
class testVideoFilter : public Orvia::IVideoFilter, public filterPrototype {
public:
    explicit testVideoFilter(int) : is_prototype_(true) { filterPrototype::addPrototype(this); }
    testVideoFilter(IZTFrame::videoInfo in, IZTFrame::videoInfo out, bool isActive)
        : IVideoFilter(in, out, isActive) {}

    // Stopping the worker first matters because the queues delete their remaining frames when the
    // members are destroyed, after this body. The prototype returns before the log line, so
    // "destruct" is reported for clones only.
    ~testVideoFilter() override {
        if (is_prototype_) return;
        if (worker_ != nullptr) {
            worker_->stop();
            delete worker_;
            worker_ = nullptr;
        }
        __log_print(ZT_LOG_DEBUG, kVideoTag, "destruct");
    }

    // Values for fps and speed must be numeric, since std::stod and std::stof throw otherwise.
    int setOption(const std::string& key, const std::string& value, const std::string&) override {
        __log_print(ZT_LOG_DEBUG, kVideoTag, "setOption %s=%s", key.c_str(), value.c_str());
        if (key == filterPrototype::VIDEO_FPS_OPTION) fps = std::stod(value);
        if (key == filterPrototype::PLAYER_SPEED_OPTION) speed = std::stof(value);
        // Checked after every option, so the order of fps and speed does not matter. 60 fps at
        // speed 1 stays below the limit; at speed 1.25 it is 75 and the host is told through dca.
        if (dca && fps * speed > 61.0) dca(0, getName() + ":" + filterPrototype::FILTER_INVALID_OVER_FPS);
        return 1;
    }

    int init(int) override {
        __log_print(ZT_LOG_DEBUG, kVideoTag, "init active=%d", active ? 1 : 0);
        if (active && worker_ == nullptr) {
            worker_ = new ztThread([this] { return FilterLoop(); }, kVideoTag);
            worker_->start();
        }
        return 1;
    }

    // On -11 the frame stays with the caller. An inactive filter that is never pulled takes three
    // frames, which all reach output_, and refuses the fourth.
    int push(std::unique_ptr<IZTFrame>& frame, uint64_t) override {
        if (input_.size() > 1 || output_.size() >= 3) {
            if (!active) FilterLoop();
            return -11;
        }
        input_.push(frame.release());
        if (!active) FilterLoop();
        return 0;
    }

    int pull(std::unique_ptr<IZTFrame>& frame, uint64_t) override {
        IZTFrame* out = output_.pop();
        if (out == nullptr) return -11;
        frame.reset(out);
        return 0;
    }

    void flush() override {
        __log_print(ZT_LOG_DEBUG, kVideoTag, "flush");
        // The worker is the consumer of input_, so it has to pause while this thread empties the
        // ring.
        if (worker_ != nullptr) worker_->pause();
        input_.clear();
        output_.clear();
        if (worker_ != nullptr) worker_->start();
    }

    std::string getName() override { return "testVideoFilter"; }
    bool is_supported(const std::string& name, int, int, int) override { return name == "test_video"; }
    IVideoFilter* clone(IZTFrame::videoInfo in, IZTFrame::videoInfo out, bool isActive) override {
        return new testVideoFilter(in, out, isActive);
    }
    bool isFeatureSupported(Feature feature) override { return feature == 1; }
    void setInvalid(bool value) override {
        __log_print(ZT_LOG_DEBUG, kVideoTag, "setInvalid %d", value ? 1 : 0);
        invalid = value;
    }

private:
    int FilterLoop() {
        while (input_.size() > 0 && output_.size() <= 2) {
            IZTFrame* frame = input_.pop();
            // A reference, so the changes below land in the frame itself.
            IZTFrame::frameInfo& info = frame->getInfo();
            // Only the description changes and no pixels are drawn: a 640x360 texture frame named
            // 5 leaves as 1280x720 named 1005. Other frames, and all frames while invalid is set,
            // pass through as they came.
            if (!invalid && info.video.format == IZTFrame::TEXTURE_FORMAT && info.texture.type != 0) {
                info.video.width *= 2;
                info.video.height *= 2;
                info.texture.names[0] += 1000;
            }
            output_.push(frame);
        }
        // Gives the worker a pause between rounds; inactive filters skip it because push is
        // waiting.
        if (active) zt_msleep(1);
        return 0;
    }

    bool is_prototype_ = false;
    ztThread* worker_ = nullptr;
    FrameQueue output_;
    FrameQueue input_;
};

// Registers the prototype during static initialisation; the host's working filters come from
// clone.
testVideoFilter g_videoFilter(0);

}  // namespace
}  // namespace orvia_test
