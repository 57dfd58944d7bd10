// The engine side of the filter over libSRQIV ("sr"): one engine instance per
// working filter, one texture frame at a time through it, the resolution
// guard, and the processing-time window. The time of an engine call is read
// on the host player core's steady clock.
#include <orvia_host/ztThread.h>
#include <orvia_host/zt_utils.h>

#include <cmath>

#include "filter_log.h"
#include "sr_video_filter.h"
#include "srqiv/srqiv.h"

namespace Orvia {
namespace {

// Sizes the engine is not meant for: 720p landscape and above, and portrait
// pictures at least 1280 high with a width from 720.
bool unsupported_size(int32_t width, int32_t height) {
    return (width >= 1280 && height >= 720) || (width >= 720 && width < 1280 && height >= 1280);
}

// The penalty window holds this many entries; the first few count as 0 so
// that a slow start (engine warm-up) does not count.
constexpr size_t kWindowSize = 10;
constexpr size_t kGraceEntries = 3;

// Penalties are capped so that ten of them still add up inside 64 bits; a
// call this slow (beyond a day) turns the filter invalid either way.
constexpr double kMaxPenalty = 9007199254740992.0;  // 2^53

}  // namespace

const char* srVideoFilter::filterName() { return "sr"; }

void srVideoFilter::logConstruct() { SRF_LOGI("sr filter construct"); }

void srVideoFilter::logDestruct() { SRF_LOGI("sr filter destruct"); }

// The fps and speed options are all this build reads.
int srVideoFilter::setEngineOption(const std::string&, const std::string&) { return 1; }

int srVideoFilter::initEngine() {
    // The worker may already run: it sees the handle once the engine has
    // made it (until then, 0, whose calls pass frames through).
    uint64_t handle = 0;
    const int code = init_instance(nullptr, nullptr, "", &handle, 5, 1);
    sr_handle.store(handle);
    SRF_LOGI("sr filter init result : %d\n", code);
    if (code == SRQIV_OK) return 1;
    sendEvent(code == SRQIV_NOT_SUPPORTED ? "is not support this device" : "init failed");
    return 0;
}

void srVideoFilter::releaseEngine() { release_instance(sr_handle.load()); }

void srVideoFilter::holdWorker() { worker->pause(); }

bool srVideoFilter::isFeatureSupported(Feature feature) {
    return feature == 1 || feature == 2 || feature == 4;
}

void srVideoFilter::setInvalid(bool value) {
    if (invalid.load() == value) return;
    if (value) {
        invalid.store(true);
        return;
    }
    // Becoming valid again: the next frame counts as a size change, so an
    // unsupported size is checked afresh. The size belongs to the thread
    // that runs FilterLoop (setInvalid comes from the host, and from the
    // worker itself through checkTimeConsume): the reset is asked for first,
    // so a frame that sees the filter valid sees the request too.
    size_reset.store(true);
    invalid.store(false);
}

int srVideoFilter::FilterLoop() {
    while (!input_queue.empty() && output_queue.producerCount() < kFullOutput) {
        IZTFrame* frame = input_queue.pop();
        output_queue.push(invalid.load() ? frame : doSuperResolution(frame));
    }
    return 0;
}

IZTFrame* srVideoFilter::doSuperResolution(IZTFrame* frame) {
    IZTFrame::frameInfo& info = frame->getInfo();
    IZTFrame::videoInfo& video = info.video;
    if (size_reset.exchange(false)) {
        last_width = 0;
        last_height = 0;
        sr_enabled = true;
    }
    if (video.width != last_width || video.height != last_height) {
        SRF_LOGI("sr filter video resolution changed");
        last_width = video.width;
        last_height = video.height;
        sr_enabled = true;
    } else if (!sr_enabled) {
        return frame;
    }
    if (over_fps.load()) return frame;
    if (unsupported_size(video.width, video.height)) {
        sendEvent("may not support this resolution");
        sr_enabled = false;
        return frame;
    }

    SRTextureParams params{};
    SRF_LOGD("sr filter format : %d\n", video.format);
    if (video.format != IZTFrame::TEXTURE_FORMAT) return frame;
    SRF_LOGD("sr filter texture type is %d\n", info.texture.type);
    if (info.texture.type == 0) return frame;
    params.width = video.width;
    params.height = video.height;
    params.input_texture = info.texture.names[0];

    const int64_t t0 = zt_getsteady_ms();
    SRF_LOGD("sr filter in, in_texture is %d, out_texture : %d, width : %d, height : %d\n",
             static_cast<int>(params.input_texture), 0, params.width, params.height);
    const int code = do_super_resolution_with_texture(sr_handle.load(), &params);
    const int64_t t1 = zt_getsteady_ms();
    SRF_LOGT("sr filter process interval : %ld, resultCode is %d, out width is %d, height is %d\n",
             static_cast<long>(t1 - t0), code, params.output_width, params.output_height);
    // A clock that steps back gives no time rather than an enormous one.
    checkTimeConsume(t1 > t0 ? static_cast<uint64_t>(t1 - t0) : 0);

    if (code == SRQIV_OK) {
        info.texture.names[0] = params.output_texture;
        video.width = params.output_width;
        video.height = params.output_height;
    }
    return frame;
}

void srVideoFilter::checkTimeConsume(uint64_t elapsed_ms) {
    if (invalid.load()) return;
    // The budget is one frame interval. A frame rate or speed of 0 (or one
    // that makes the interval unrepresentable) leaves no interval to measure
    // against, so the call is not recorded. Both are read once: the host may
    // change them meanwhile.
    const double frame_rate = fps.load();
    const float play_speed = speed.load();
    const double interval = 1000.0 / (frame_rate * static_cast<double>(play_speed));
    if (!(interval >= 0.0 && interval < 18446744073709551616.0)) return;
    const uint64_t budget = static_cast<uint64_t>(interval);
    const uint64_t half = budget / 2;

    uint64_t penalty = 0;
    if (elapsed_ms > half) {
        const double over = static_cast<double>(elapsed_ms - half);
        const double square = over * over;
        penalty = static_cast<uint64_t>(square < kMaxPenalty ? square : kMaxPenalty);
    }

    if (time_window.size() < kGraceEntries) {
        time_window.push_back(0);
    } else {
        if (time_window.size() >= kWindowSize) {
            window_sum -= time_window.front();
            time_window.pop_front();
        }
        time_window.push_back(penalty);
        window_sum += penalty;
    }

    const uint64_t mean = window_sum / time_window.size();
    const uint64_t eighth = budget / 8;
    if (static_cast<double>(mean) <= static_cast<double>(eighth) * static_cast<double>(eighth))
        return;

    SRF_LOGW("set invalid because low performance, video speed : %f, fps : %f\n",
             static_cast<double>(play_speed), frame_rate);
    SRF_LOGW("interval queue is ----------");
    while (!time_window.empty()) {
        SRF_LOGI("%lu", static_cast<unsigned long>(time_window.front()));
        time_window.pop_front();
    }
    SRF_LOGW("---------------------------\n");
    setInvalid(true);
    sendEvent(filterPrototype::FILTER_INVALID_PERFORMANCE);
    window_sum = 0;
}

}  // namespace Orvia
