// The host-facing side of the filter, the same in both builds: construction,
// options, the queues and the fps guard.
#include "sr_video_filter.h"

#include <orvia_host/ztThread.h>

#include <cmath>
#include <optional>

#include "filter_log.h"
#include "option_number.h"

namespace Orvia {
namespace {

// Above this many frames per second (times the playback speed) the engine
// cannot keep up and the filter passes frames through.
constexpr double kMaxFramesPerSecond = 61.0;

constexpr int kAgain = -11;  // the host's "try again" (EAGAIN)

}  // namespace

srVideoFilter::srVideoFilter(int) : is_prototype(true) {
    logConstruct();
    filterPrototype::addPrototype(this);
}

srVideoFilter::srVideoFilter(IZTFrame::videoInfo in, IZTFrame::videoInfo out, bool isActive)
    : IVideoFilter(in, out, isActive) {}

srVideoFilter::~srVideoFilter() {
    if (is_prototype) return;
    logDestruct();
    // The worker goes first: it may be inside the engine right now.
    if (worker != nullptr) {
        worker->stop();
        delete worker;
        worker = nullptr;
    }
    releaseEngine();
    // The queues own nothing by themselves: frames still waiting belong to
    // the filter and would be lost with it.
    deleteFrames(input_queue);
    deleteFrames(output_queue);
}

int srVideoFilter::setOption(const std::string& key, const std::string& value, const std::string&) {
    if (setEngineOption(key, value) == 0) return 0;
    const bool is_fps = key == filterPrototype::VIDEO_FPS_OPTION;
    const bool is_speed = key == filterPrototype::PLAYER_SPEED_OPTION;
    if (!is_fps && !is_speed) return 1;
    const std::optional<double> number = parse_option_number(value);
    // Only finite numbers are taken: the guards multiply fps by speed (and
    // the build over libSRQIV divides by the product).
    if (!number || (is_speed && !std::isfinite(static_cast<float>(*number)))) {
        SRF_LOGW("sr set option %s ignored, not a number : %s\n", key.c_str(), value.c_str());
        return 1;
    }
    if (is_fps) {
        fps.store(*number);
        over_fps.store(isOverFps());
        SRF_LOGD("sr set option fps : %f, isOverFps : %d\n", fps.load(), over_fps.load() ? 1 : 0);
    } else {
        speed.store(static_cast<float>(*number));
        over_fps.store(isOverFps());
        SRF_LOGD("sr set option speed : %f, isOverFps : %d\n", static_cast<double>(speed.load()),
                 over_fps.load() ? 1 : 0);
    }
    return 1;
}

int srVideoFilter::init(int) {
    if (active && worker == nullptr) {
        worker = new ztThread([this] { return FilterLoop(); }, SR_FILTER_TAG);
        worker->start();
    }
    return initEngine();
}

int srVideoFilter::push(std::unique_ptr<IZTFrame>& frame, uint64_t) {
    if (input_queue.producerCount() > kMaxWaitingInput || output_queue.consumerCount() >= kFullOutput) {
        if (!active) FilterLoop();
        return kAgain;
    }
    input_queue.push(frame.release());
    if (!active) FilterLoop();
    return 0;
}

int srVideoFilter::pull(std::unique_ptr<IZTFrame>& frame, uint64_t) {
    IZTFrame* out = output_queue.pop();
    if (out == nullptr) return kAgain;
    frame.reset(out);
    return 0;
}

void srVideoFilter::flush() {
    if (worker != nullptr) holdWorker();
    deleteFrames(input_queue);
    deleteFrames(output_queue);
    if (worker != nullptr) worker->start();
}

std::string srVideoFilter::getName() { return "srVideoFilter"; }

bool srVideoFilter::is_supported(const std::string& name, int, int, int) {
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

IVideoFilter* srVideoFilter::clone(IZTFrame::videoInfo in, IZTFrame::videoInfo out, bool isActive) {
    return new srVideoFilter(in, out, isActive);
}

bool srVideoFilter::isOverFps() {
    const double x = fps.load() * static_cast<double>(speed.load());
    const bool over = x > kMaxFramesPerSecond;
    if (invalid.load()) return over;
    const bool was_over = over_fps.load();
    if (!was_over && over) sendEvent(filterPrototype::FILTER_INVALID_OVER_FPS);
    if (was_over && !over) sendEvent(filterPrototype::FILTER_VALID_RECOVERY);
    return over;
}

void srVideoFilter::setDCA(const DCACallback& callback) {
    std::lock_guard<std::mutex> lock(callback_mutex);
    dca_copy = callback;
    dca = callback;
}

void srVideoFilter::sendEvent(const std::string& event) {
    // The call runs outside the lock: the host may answer an event by
    // setting another callback.
    DCACallback callback;
    {
        std::lock_guard<std::mutex> lock(callback_mutex);
        callback = dca_copy;
    }
    if (callback) callback(0, getName() + ":" + event);
}

void srVideoFilter::deleteFrames(FrameRing& ring) {
    while (IZTFrame* frame = ring.pop()) delete frame;
}

}  // namespace Orvia
