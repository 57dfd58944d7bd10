#include "audio_filter_frame.h"

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/OrviaJSONItem.h>
#include <orvia_host/tornelffmpeg.h>
#include <orvia_host/zt_log.h>
#include <orvia_host/zt_utils.h>
#include <orvia_host/ztThread.h>

#include <cstdio>
#include <stdexcept>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

// The host hands channel masks in the old form; the filters speak it too.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#define FLOG(level, ...) __log_print(level, texts.name, __VA_ARGS__)

namespace Orvia {

namespace {

// The integer part of an option's number; false for values no int holds.
bool integerPart(double v, int32_t* out) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return false;  // also NaN
    *out = static_cast<int32_t>(v);
    return true;
}

// Frame rate times speed, kept inside the int range whatever the options say.
int32_t product(int32_t a, int32_t b) {
    int64_t p = static_cast<int64_t>(a) * b;
    if (p > INT32_MAX) return INT32_MAX;
    if (p < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(p);
}

// The layout a frame of `channels` channels is described with when it names
// none: FFmpeg's usual one, and for the counts FFmpeg has none for, the beds
// and ambisonic orders of the streams the player decodes (second-order
// ambisonics has 9 channels, 5.1.4 and 7.1.2 have 10, 7.1.4 has 12). The
// stages only carry the channels through, so any layout of the right count
// converts the samples unchanged; a count beyond all of these takes the first
// channels of FFmpeg's order. 0 only for counts no mask can hold.
int64_t layoutForChannels(int channels) {
    const int64_t usual = av_get_default_channel_layout(channels);
    if (usual != 0) return usual;
    constexpr uint64_t kTop4 = AV_CH_TOP_FRONT_LEFT | AV_CH_TOP_FRONT_RIGHT | AV_CH_TOP_BACK_LEFT | AV_CH_TOP_BACK_RIGHT;
    switch (channels) {
        case 9: return static_cast<int64_t>(AV_CH_LAYOUT_7POINT1 | AV_CH_TOP_CENTER);
        case 10: return static_cast<int64_t>(AV_CH_LAYOUT_5POINT1 | kTop4);                       // 5.1.4
        case 12: return static_cast<int64_t>(AV_CH_LAYOUT_7POINT1 | kTop4);                       // 7.1.4
        default: break;
    }
    if (channels <= 0 || channels > 63) return 0;
    return static_cast<int64_t>((uint64_t{1} << channels) - 1);
}

}  // namespace

AudioFilterFrame::AudioFilterFrame(const AudioFilterTexts& t, std::vector<std::string> n)
    : texts(t), names(std::move(n)), isPrototype(true) {
    filterPrototype::addPrototype(this);
}

AudioFilterFrame::AudioFilterFrame(const AudioFilterTexts& t, std::vector<std::string> n, int format,
                                   IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat, bool isActive)
    : IAudioFilter(inFormat, outFormat, isActive), texts(t), names(std::move(n)), graphFormat(format) {
    avfilter_register_all();
}

AudioFilterFrame::~AudioFilterFrame() {
    if (isPrototype) return;
    stopWorker();
    deleteFrames(inputQueue);
    deleteFrames(outputQueue);
    freeGraph();
}

std::string AudioFilterFrame::getName() { return texts.name; }

bool AudioFilterFrame::is_supported(const std::string& name, int, int, int) {
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

int AudioFilterFrame::init(unsigned long) {
    FLOG(ZT_LOG_INFO, "%s", texts.initLine);
    if (active && worker == nullptr) {
        worker = new ztThread([this] { return FilterLoop(); }, texts.name);
        worker->start();
    }
    return 1;
}

void AudioFilterFrame::stopWorker() {
    if (worker) {
        worker->stop();
        delete worker;
        worker = nullptr;
    }
}

int AudioFilterFrame::push(std::unique_ptr<IZTFrame>& frame, unsigned long) {
    if (!frame) return 0;  // nothing to take
    // push is the input queue's producer and, with pull, the output queue's
    // consumer: each count from the side this thread is on.
    const bool taken = inputQueue.producerCount() <= 1 && outputQueue.consumerCount() <= 2 && queueInput(frame);
    if (!active) FilterLoop();
    return taken ? 0 : -11;
}

bool AudioFilterFrame::queueInput(std::unique_ptr<IZTFrame>& frame) {
    if (!inputQueue.push(frame.get())) {
        // push lets at most two frames wait, so the ring never fills: if it
        // does, the filter is at fault. The frame stays with the caller.
        FLOG(ZT_LOG_ERROR, "input queue full (%zu frames): frame refused\n", inputQueue.producerCount());
        return false;
    }
    frame.release();  // the ring holds it now
    return true;
}

void AudioFilterFrame::queueOutput(IZTFrame* frame) {
    if (outputQueue.push(frame)) return;
    // FilterLoop takes a frame only while at most one waits for pull, so the
    // ring never fills: if it does, the filter is at fault. Nobody can take
    // the frame back; it is deleted, and said so.
    FLOG(ZT_LOG_ERROR, "output queue full (%zu frames): frame dropped\n", outputQueue.producerCount());
    delete frame;
}

int AudioFilterFrame::pull(std::unique_ptr<IZTFrame>& frame, unsigned long) {
    if (outputQueue.empty()) return -11;
    frame.reset(outputQueue.pop());
    return 0;
}

void AudioFilterFrame::deleteFrames(FrameRing& ring) {
    while (!ring.empty()) delete ring.pop();
}

void AudioFilterFrame::flush() {
    // Everything the worker reads is reset before it runs again: a pass that
    // starts after start() sees empty queues (but for frames pushed
    // meanwhile), an empty window and the filter's own reset done.
    if (worker) worker->pause();
    deleteFrames(inputQueue);
    deleteFrames(outputQueue);
    flushWhilePaused();
    windowSum = 0;
    timeWindow.clear();
    afterFlush();
    if (worker) worker->start();
}

void AudioFilterFrame::setInvalid(bool value) {
    if (invalid.load() != value) {
        FLOG(ZT_LOG_INFO, "filter set invalid %d\n", value ? 1 : 0);
        invalid.store(value);
    }
}

void AudioFilterFrame::setDCA(const DCACallback& callback) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    dcaCopy = callback;
    dca = callback;
}

void AudioFilterFrame::setCurrentTarget(const std::string& target) { currentTarget = target; }

void AudioFilterFrame::report(const char* event) {
    DCACallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = dcaCopy;
    }
    if (callback) callback(0, getName() + ":" + event);
}

int AudioFilterFrame::setOption(const std::string& key, const std::string& value, const std::string&) {
    if (key == filterPrototype::FILTER_OPTION) {
        OrviaJSONItem json(value);
        if (!json.isValid()) {
            FLOG(ZT_LOG_WARNING, "options not json item");
            return 0;
        }
        applyFilterOptions(json);
        return 1;
    }
    try {
        if (key == filterPrototype::VIDEO_FPS_OPTION) {
            int32_t rate = 0;
            if (!integerPart(std::stod(value), &rate)) throw std::out_of_range("fps");
            frameRate.store(rate);
            overFps.store(isOverFps());
            FLOG(ZT_LOG_DEBUG, "%s set option fps : %d, isOverFps : %d\n", texts.optionPrefix, frameRate.load(),
                 overFps.load() ? 1 : 0);
        } else if (key == filterPrototype::PLAYER_SPEED_OPTION) {
            int32_t speed = 0;
            if (!integerPart(std::stof(value), &speed)) throw std::out_of_range("speed");
            playSpeed.store(speed);
            overFps.store(isOverFps());
            FLOG(ZT_LOG_DEBUG, "%s set option speed : %d, isOverFps : %d\n", texts.optionPrefix, playSpeed.load(),
                 overFps.load() ? 1 : 0);
        }
    } catch (const std::exception&) {
        // Not a number (or out of range): the option keeps its value.
        FLOG(ZT_LOG_WARNING, "%s option %s is not a number: %s", texts.optionPrefix, key.c_str(), value.c_str());
        return 0;
    }
    return 1;
}

bool AudioFilterFrame::isOverFps() {
    const int32_t p = product(frameRate.load(), playSpeed.load());
    if (invalid.load()) return p > 61;
    if (!overFps.load() && p >= 62)
        report(filterPrototype::FILTER_INVALID_OVER_FPS);
    else if (overFps.load() && p <= 61)
        report(filterPrototype::FILTER_VALID_RECOVERY);
    return p > 61;
}

void AudioFilterFrame::checkTimeConsume(unsigned long elapsed) {
    if (invalid.load()) return;
    const int32_t p = product(frameRate.load(), playSpeed.load());
    const int64_t budget = p == 0 ? 0 : 1000 / p;
    const int64_t threshold = budget * 3 / 4;
    uint64_t penalty = 0;
    if (static_cast<int64_t>(elapsed) > threshold) {
        const double over = static_cast<double>(static_cast<int64_t>(elapsed) - threshold);
        penalty = static_cast<uint64_t>(over * over);
    }
    if (timeWindow.size() <= 2) {
        timeWindow.push_back(0);
    } else if (timeWindow.size() < 10) {
        timeWindow.push_back(penalty);
        windowSum += penalty;
    } else {
        windowSum -= timeWindow.front();
        timeWindow.pop_front();
        timeWindow.push_back(penalty);
        windowSum += penalty;
    }
    const uint64_t mean = windowSum / timeWindow.size();
    const double limit = static_cast<double>(budget / 8) * static_cast<double>(budget / 8);
    if (limit < static_cast<double>(mean)) {
        setInvalid(true);
        report(filterPrototype::FILTER_INVALID_PERFORMANCE);
        windowSum = 0;
        timeWindow.clear();
    }
}

// ---- conversion graph ------------------------------------------------------

AVFrame* AudioFilterFrame::getAVFrame2(IZTFrame* frame) { return frame ? frame->getAVFrame() : nullptr; }

int64_t AudioFilterFrame::hostLayout(const IZTFrame::audioInfo& info) {
    return static_cast<int32_t>(info.channel_layout & 0xffffffffu);
}

void AudioFilterFrame::freeGraph() {
    if (graph) avfilter_graph_free(&graph);
    graph = nullptr;
    srcCtx = nullptr;
    sinkCtx = nullptr;
}

bool AudioFilterFrame::formatChanged(const IZTFrame::audioInfo& info, int channels) const {
    return info.format != in.format || static_cast<uint64_t>(hostLayout(info)) != in.channel_layout ||
           channels != in.channels || info.sample_rate != in.sample_rate;
}

void AudioFilterFrame::takeFormat(const IZTFrame::audioInfo& info, int channels) {
    in.format = info.format;
    in.channel_layout = static_cast<uint64_t>(hostLayout(info));
    in.channels = channels;
    in.sample_rate = info.sample_rate;
}

int AudioFilterFrame::createSrcBufferFilter() {
    const AVFilter* abuffer = avfilter_get_by_name("abuffer");
    srcCtx = abuffer ? avfilter_graph_alloc_filter(graph, abuffer, "src") : nullptr;
    if (srcCtx == nullptr) return AVERROR(EINVAL);
    char layout[64];
    int64_t mask = static_cast<int64_t>(in.channel_layout);
    if (mask == 0) mask = layoutForChannels(in.channels);
    av_get_channel_layout_string(layout, sizeof(layout), in.channels, static_cast<uint64_t>(mask));
    av_opt_set(srcCtx, "channel_layout", layout, AV_OPT_SEARCH_CHILDREN);
    av_opt_set(srcCtx, "sample_fmt", zt_get_sample_fmt_name(in.format), AV_OPT_SEARCH_CHILDREN);
    av_opt_set_q(srcCtx, "time_base", AVRational{1, 1000000}, AV_OPT_SEARCH_CHILDREN);
    av_opt_set_int(srcCtx, "sample_rate", in.sample_rate, AV_OPT_SEARCH_CHILDREN);
    int ret = avfilter_init_str(srcCtx, nullptr);
    if (ret < 0) {
        FLOG(ZT_LOG_ERROR, "Could not initialize the abuffer filter.\n");
        return ret;
    }
    return 0;
}

AVFilterContext* AudioFilterFrame::createFilter(const char* name, const char* options) {
    const AVFilter* filter = avfilter_get_by_name(name);
    if (filter == nullptr) {
        FLOG(ZT_LOG_ERROR, texts.unknownFilter, name);
        return nullptr;
    }
    AVFilterContext* ctx = avfilter_graph_alloc_filter(graph, filter, name);
    if (ctx == nullptr) return nullptr;
    if (avfilter_init_str(ctx, options) < 0) {
        FLOG(ZT_LOG_ERROR, "Could not initialize the %s filter.\n", name);
        avfilter_free(ctx);
        return nullptr;
    }
    return ctx;
}

int AudioFilterFrame::addFilter(AVFilterContext** previous, const char* name, const char* options) {
    AVFilterContext* ctx = createFilter(name, options);
    if (ctx == nullptr) {
        FLOG(ZT_LOG_INFO, "%s filter create fail\n", name);
        return AVERROR(EINVAL);
    }
    if (avfilter_link(*previous, 0, ctx, 0) < 0) {
        FLOG(ZT_LOG_WARNING, "%s filter link fail\n", name);
        return AVERROR(EINVAL);
    }
    *previous = ctx;
    return 0;
}

int AudioFilterFrame::initAVFilter() { return buildGraph(nullptr); }

int AudioFilterFrame::buildGraph(GraphStage* failed) {
    auto fail = [&](GraphStage stage, int code) {
        freeGraph();
        if (failed) *failed = stage;
        return code;
    };
    if (failed) *failed = GraphStage::None;
    graph = avfilter_graph_alloc();
    if (graph == nullptr) return fail(GraphStage::None, AVERROR(ENOMEM));
    int ret = createSrcBufferFilter();
    if (ret < 0) return fail(GraphStage::Source, ret);
    sinkCtx = createFilter("abuffersink", nullptr);
    if (sinkCtx == nullptr) return fail(GraphStage::Sink, AVERROR(EINVAL));
    char options[1024];
    std::snprintf(options, sizeof(options), "sample_fmts=%s:sample_rates=%d:channel_layouts=0x%lx",
                  zt_get_sample_fmt_name(graphFormat), in.sample_rate,
                  static_cast<unsigned long>(layoutForChannels(static_cast<int>(channelCount))));
    AVFilterContext* format = createFilter("aformat", options);
    if (format == nullptr) {
        FLOG(ZT_LOG_INFO, "%s filter create fail\n", "aformat");
        return fail(GraphStage::Format, AVERROR(EINVAL));
    }
    if (avfilter_link(srcCtx, 0, format, 0) < 0) {
        FLOG(ZT_LOG_WARNING, "%s filter link fail\n", "aformat");
        return fail(GraphStage::Format, AVERROR(EINVAL));
    }
    if ((ret = avfilter_link(format, 0, sinkCtx, 0)) < 0) return fail(GraphStage::Link, ret);
    if ((ret = avfilter_graph_config(graph, nullptr)) < 0) return fail(GraphStage::Configure, ret);
    return 0;
}

}  // namespace Orvia
