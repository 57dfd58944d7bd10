// The host-facing side of the filter: construction, options, the queues and
// the fps guard.
#include "normal_sr_video_filter.h"

#include <orvia_host/OrviaJSONItem.h>
#include <orvia_host/ztThread.h>

#include <cmath>
#include <optional>

#include "normal_sr_log.h"
#include "option_number.h"
#include "srlite/super_resolution_interface.h"

namespace Orvia {
namespace {

// Above this many frames per second (times the playback speed) the network
// cannot keep up and the filter passes frames through.
constexpr double kMaxFramesPerSecond = 61.0;

// push refuses a frame while the input holds more than this many frames...
constexpr size_t kMaxWaitingInput = 1;
// ...or the output at least this many.
constexpr size_t kFullOutput = 3;

// Returned by push with the frame still the caller's, and by pull when no output is waiting.
constexpr int kAgain = -11;  // the host's "try again" (EAGAIN)

}  // namespace

// The int only selects this overload. is_prototype makes the destructor return at once, as the
// prototype is there to be cloned.
srVideoFilter::srVideoFilter(int) : is_prototype(true) {
    NSR_LOGI("normal_sr interpreter addddd.............");
    filterPrototype::addPrototype(this);
}

// The worker and the engine stay null until init creates them.
srVideoFilter::srVideoFilter(IZTFrame::videoInfo in, IZTFrame::videoInfo out, bool isActive)
    : IVideoFilter(in, out, isActive) {}

srVideoFilter::~srVideoFilter() {
    if (is_prototype) return;
    NSR_LOGI("normal_sr filter destruct");
    // The worker goes first: it may be inside the processor right now.
    if (worker != nullptr) {
        worker->stop();
        delete worker;
        worker = nullptr;
    }
    if (sr_plugin != nullptr) {
        sr_plugin->Clear();
        delete sr_plugin;
        sr_plugin = nullptr;
    }
    // Comes last because worker is null by now: flush then only deletes the queued frames and
    // restarts nothing.
    flush();
}

// Returns 0 only for options that are not valid JSON. Unknown keys and rejected numbers still
// return 1 and leave the settings as they were.
int srVideoFilter::setOption(const std::string& key, const std::string& value, const std::string&) {
    if (key == filterPrototype::FILTER_CONFIG_KEY_OPTIONS) {
        OrviaJSONItem item(value);
        if (!item.isValid()) {
            NSR_LOGW("options not json item");
            return 0;
        }
        // Only stored here; init reads it when it creates the engine, so the path has to be set
        // before that.
        if (item.hasItem("path")) config_path = item.getString("path", "");
    }
    const bool is_fps = key == filterPrototype::VIDEO_FPS_OPTION;
    const bool is_speed = key == filterPrototype::PLAYER_SPEED_OPTION;
    if (!is_fps && !is_speed) return 1;
    const std::optional<double> number = parse_option_number(value);
    // Only finite numbers are taken: the guard multiplies fps by speed.
    if (!number || (is_speed && !std::isfinite(static_cast<float>(*number)))) {
        NSR_LOGW("sr set option %s ignored, not a number : %s\n", key.c_str(), value.c_str());
        return 1;
    }
    if (is_fps) {
        fps = *number;
        // isOverFps compares the new state with the stored one to find a crossing, so its result
        // must be stored after each call or the same event would be sent again.
        over_fps = isOverFps();
        NSR_LOGD("sr set option fps : %f, isOverFps : %d\n", fps, over_fps ? 1 : 0);
    } else {
        speed = static_cast<float>(*number);
        over_fps = isOverFps();
        NSR_LOGD("sr set option speed : %f, isOverFps : %d\n", speed, over_fps ? 1 : 0);
    }
    return 1;
}

int srVideoFilter::init(int) {
    // Only an active filter gets a thread; otherwise push runs FilterLoop itself.
    if (active && worker == nullptr) {
        worker = new ztThread([this] { return FilterLoop(); }, "srVideoFilter");
        worker->start();
    }
    NSR_LOGD("normal_sr interpreter init");
    if (sr_plugin != nullptr) return 1;
    sr_plugin = SuperResolutionInterface::Create();
    const int code = sr_plugin->Init(config_path);
    if (code != 0) {
        NSR_LOGE("normal_sr interpreter init failed! flag = %d", code);
        return 0;
    }
    NSR_LOGI("normal_sr interpreter init success");
    sr_plugin->SelectNetType(kNetMain);
    return 1;
}

// The input takes a frame while it holds 0 or 1, so at most two wait there. On refusal the caller
// keeps the frame and can offer it again.
int srVideoFilter::push(std::unique_ptr<IZTFrame>& frame, uint64_t) {
    if (input_queue.size() > kMaxWaitingInput || output_queue.size() >= kFullOutput) {
        // Even a refused push moves waiting input on when the output has room, since an inline
        // filter has no other caller of FilterLoop.
        if (!active) FilterLoop();
        return kAgain;
    }
    // Ownership passes to the queue as a raw pointer; from here pull or deleteFrames has to take
    // it over.
    input_queue.push(frame.release());
    if (!active) FilterLoop();
    return 0;
}

int srVideoFilter::pull(std::unique_ptr<IZTFrame>& frame, uint64_t) {
    IZTFrame* out = output_queue.pop();
    if (out == nullptr) return kAgain;
    // Any frame the caller still held in the pointer is deleted by the reset.
    frame.reset(out);
    return 0;
}

void srVideoFilter::flush() {
    // The worker moves frames between the two queues, so it is stopped while they are emptied and
    // started again afterwards.
    if (worker != nullptr) worker->stop();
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

bool srVideoFilter::isFeatureSupported(Feature feature) { return feature != 8; }

void srVideoFilter::setInvalid(bool value) {
    // While this is set, FilterLoop passes frames through and isOverFps sends no events.
    if (invalid != value) invalid = value;
}

bool srVideoFilter::isInvalid() { return invalid; }

bool srVideoFilter::isOverFps() {
    // 30 fps at double speed gives 60 and stays within the limit; 30 at 2.5 gives 75 and is over.
    const double x = fps * static_cast<double>(speed);
    const bool over = x > kMaxFramesPerSecond;
    // The state is still returned and stored, so a crossing made while invalid is not reported
    // later.
    if (invalid) return over;
    // over_fps is still the previous state here, so an event goes out only on a change.
    if (!over_fps && over) sendEvent(filterPrototype::FILTER_INVALID_OVER_FPS);
    if (over_fps && !over) sendEvent(filterPrototype::FILTER_VALID_RECOVERY);
    return over;
}

void srVideoFilter::sendEvent(const std::string& event) {
    if (dca) dca(0, getName() + ":" + event);
}

void srVideoFilter::deleteFrames(FrameRing& ring) {
    while (IZTFrame* frame = ring.pop()) delete frame;
}

}  // namespace Orvia
