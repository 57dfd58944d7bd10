#include "zel_audio_filter.h"

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/OrviaJSONItem.h>
#include <orvia_host/tornelffmpeg.h>
#include <orvia_host/zt_log.h>
#include <orvia_host/zt_utils.h>
#include <orvia_host/ztThread.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "tb_vr_audio.h"

// The host hands channel masks in the old form; this filter speaks it too.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#define ZEL_TAG "zelAudioFilter"
#define ZLOG(level, ...) __log_print(level, ZEL_TAG, __VA_ARGS__)

namespace Orvia {

namespace {

int logSink(const char* text, size_t length) { return my_printf(text, static_cast<int>(length)); }

// Frame rate times speed, kept inside the int range whatever the options say.
// The integer part of an option's number; false for values no int holds.
bool integerPart(double v, int32_t* out) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return false;  // also NaN
    *out = static_cast<int32_t>(v);
    return true;
}

int32_t product(int32_t a, int32_t b) {
    int64_t p = static_cast<int64_t>(a) * b;
    if (p > INT32_MAX) return INT32_MAX;
    if (p < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(p);
}

int modeForChannels(int channels) {
    switch (channels) {
        case 1: return 1;
        case 2: return 2;
        case 6: return 3;
        case 8: return 4;
        case 4: return 5;
        default: return 0;
    }
}

}  // namespace

int my_printf(const char* text, int) {
    __log_print(ZT_LOG_DEBUG, ZEL_TAG, "%s", text);
    return 0;
}

zelAudioFilter::zelAudioFilter(int) : isPrototype(true) { filterPrototype::addPrototype(this); }

zelAudioFilter::zelAudioFilter(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat, bool isActive)
    : IAudioFilter(inFormat, outFormat, isActive) {
    avfilter_register_all();
}

zelAudioFilter::~zelAudioFilter() {
    if (isPrototype) return;
    if (worker) {
        worker->stop();
        delete worker;
        worker = nullptr;
    }
    if (effect) {
        ReleaseTbVrAudio(effect);
        effect = nullptr;
        ZLOG(ZT_LOG_DEBUG, "ReleaseTbVrAudio \n");
    }
    flush();
    freeGraph();
}

std::string zelAudioFilter::getName() { return "zelAudioFilter"; }

bool zelAudioFilter::is_supported(const std::string& name, int, int, int) {
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

IAudioFilter* zelAudioFilter::clone(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat, bool isActive) {
    return new zelAudioFilter(inFormat, outFormat, isActive);
}

int zelAudioFilter::init(unsigned long) {
    ZLOG(ZT_LOG_INFO, "zel init");
    if (active && worker == nullptr) {
        worker = new ztThread([this] { return FilterLoop(); }, "zelAudioFilter");
        worker->start();
    }
    return 1;
}

int zelAudioFilter::push(std::unique_ptr<IZTFrame>& frame, unsigned long) {
    if (!frame) return 0;  // nothing to take
    if (inputQueue.size() > 1 || outputQueue.size() > 2) {
        if (!active) FilterLoop();
        return -11;
    }
    inputQueue.push(frame.release());
    if (!active) FilterLoop();
    return 0;
}

int zelAudioFilter::pull(std::unique_ptr<IZTFrame>& frame, unsigned long) {
    if (outputQueue.empty()) return -11;
    frame.reset(outputQueue.pop());
    return 0;
}

void zelAudioFilter::deleteFrames(FrameRing& ring) {
    while (!ring.empty()) delete ring.pop();
}

void zelAudioFilter::flush() {
    if (worker) worker->pause();
    deleteFrames(inputQueue);
    deleteFrames(outputQueue);
    if (worker) worker->start();
    windowSum = 0;
    timeWindow.clear();
}

void zelAudioFilter::setInvalid(bool value) {
    if (invalid.load() != value) {
        ZLOG(ZT_LOG_INFO, "filter set invalid %d\n", value ? 1 : 0);
        invalid.store(value);
    }
}

void zelAudioFilter::setDCA(const DCACallback& callback) {
    std::lock_guard<std::mutex> lock(optionMutex);
    dcaCopy = callback;
    dca = callback;
}

void zelAudioFilter::setCurrentTarget(const std::string& target) { currentTarget = target; }

void zelAudioFilter::report(const char* event) {
    DCACallback callback;
    {
        std::lock_guard<std::mutex> lock(optionMutex);
        callback = dcaCopy;
    }
    if (callback) callback(0, getName() + ":" + event);
}

int zelAudioFilter::setOption(const std::string& key, const std::string& value, const std::string&) {
    if (key == filterPrototype::FILTER_OPTION) {
        OrviaJSONItem json(value);
        if (!json.isValid()) {
            ZLOG(ZT_LOG_WARNING, "options not json item");
            return 0;
        }
        if (json.hasItem("modelPath")) {
            std::lock_guard<std::mutex> lock(optionMutex);
            modelPath = json.getString("modelPath", "");
        }
        // An angle that is not a finite number of degrees keeps the old one: it
        // would turn the whole sound field into NaN.
        auto angle = [&](const char* name, std::atomic<float>& target) {
            if (!json.hasItem(name)) return;
            const float v = static_cast<float>(std::atof(json.getString(name, "").c_str()));
            if (std::isfinite(v)) target.store(v);
        };
        angle("yaw", yaw);
        angle("roll", roll);
        angle("pitch", pitch);
        return 1;
    }
    try {
        if (key == filterPrototype::VIDEO_FPS_OPTION) {
            int32_t rate = 0;
            if (!integerPart(std::stod(value), &rate)) throw std::out_of_range("fps");
            frameRate.store(rate);
            overFps.store(isOverFps());
            ZLOG(ZT_LOG_DEBUG, "zel set option fps : %d, isOverFps : %d\n", frameRate.load(), overFps.load() ? 1 : 0);
        } else if (key == filterPrototype::PLAYER_SPEED_OPTION) {
            int32_t speed = 0;
            if (!integerPart(std::stof(value), &speed)) throw std::out_of_range("speed");
            playSpeed.store(speed);
            overFps.store(isOverFps());
            ZLOG(ZT_LOG_DEBUG, "zel set option speed : %d, isOverFps : %d\n", playSpeed.load(),
                 overFps.load() ? 1 : 0);
        }
    } catch (const std::exception&) {
        // Not a number (or out of range): the option keeps its value.
        ZLOG(ZT_LOG_WARNING, "zel option %s is not a number: %s", key.c_str(), value.c_str());
        return 0;
    }
    return 1;
}

bool zelAudioFilter::isOverFps() {
    const int32_t p = product(frameRate.load(), playSpeed.load());
    if (invalid.load()) return p > 61;
    if (!overFps.load() && p >= 62)
        report(filterPrototype::FILTER_INVALID_OVER_FPS);
    else if (overFps.load() && p <= 61)
        report(filterPrototype::FILTER_VALID_RECOVERY);
    return p > 61;
}

void zelAudioFilter::checkTimeConsume(unsigned long elapsed) {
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

AVFrame* zelAudioFilter::getAVFrame2(IZTFrame* frame) { return frame ? frame->getAVFrame() : nullptr; }

void zelAudioFilter::freeGraph() {
    if (graph) avfilter_graph_free(&graph);
    graph = nullptr;
    srcCtx = nullptr;
    sinkCtx = nullptr;
}

int zelAudioFilter::createSrcBufferFilter() {
    const AVFilter* abuffer = avfilter_get_by_name("abuffer");
    srcCtx = abuffer ? avfilter_graph_alloc_filter(graph, abuffer, "src") : nullptr;
    if (srcCtx == nullptr) return AVERROR(EINVAL);
    char layout[64];
    int64_t mask = static_cast<int64_t>(in.channel_layout);
    if (mask == 0) mask = av_get_default_channel_layout(in.channels);
    av_get_channel_layout_string(layout, sizeof(layout), in.channels, static_cast<uint64_t>(mask));
    av_opt_set(srcCtx, "channel_layout", layout, AV_OPT_SEARCH_CHILDREN);
    av_opt_set(srcCtx, "sample_fmt", zt_get_sample_fmt_name(in.format), AV_OPT_SEARCH_CHILDREN);
    av_opt_set_q(srcCtx, "time_base", AVRational{1, 1000000}, AV_OPT_SEARCH_CHILDREN);
    av_opt_set_int(srcCtx, "sample_rate", in.sample_rate, AV_OPT_SEARCH_CHILDREN);
    int ret = avfilter_init_str(srcCtx, nullptr);
    if (ret < 0) {
        ZLOG(ZT_LOG_ERROR, "Could not initialize the abuffer filter.\n");
        return ret;
    }
    return 0;
}

AVFilterContext* zelAudioFilter::createFilter(const char* name, const char* options) {
    const AVFilter* filter = avfilter_get_by_name(name);
    if (filter == nullptr) {
        ZLOG(ZT_LOG_ERROR, "kemambisonics create filter %s failed", name);
        return nullptr;
    }
    AVFilterContext* ctx = avfilter_graph_alloc_filter(graph, filter, name);
    if (ctx == nullptr) return nullptr;
    if (avfilter_init_str(ctx, options) < 0) {
        ZLOG(ZT_LOG_ERROR, "Could not initialize the %s filter.\n", name);
        avfilter_free(ctx);
        return nullptr;
    }
    return ctx;
}

int zelAudioFilter::addFilter(AVFilterContext** previous, const char* name, const char* options) {
    AVFilterContext* ctx = createFilter(name, options);
    if (ctx == nullptr) {
        ZLOG(ZT_LOG_INFO, "%s filter create fail\n", name);
        return AVERROR(EINVAL);
    }
    if (avfilter_link(*previous, 0, ctx, 0) < 0) {
        ZLOG(ZT_LOG_WARNING, "%s filter link fail\n", name);
        return AVERROR(EINVAL);
    }
    *previous = ctx;
    return 0;
}

int zelAudioFilter::initAVFilter() {
    graph = avfilter_graph_alloc();
    if (graph == nullptr) return AVERROR(ENOMEM);
    int ret = createSrcBufferFilter();
    if (ret < 0) {
        freeGraph();
        return ret;
    }
    sinkCtx = createFilter("abuffersink", nullptr);
    if (sinkCtx == nullptr) {
        freeGraph();
        return AVERROR(EINVAL);
    }
    char options[1024];
    std::snprintf(options, sizeof(options), "sample_fmts=%s:sample_rates=%d:channel_layouts=0x%lx",
                  zt_get_sample_fmt_name(AV_SAMPLE_FMT_FLT), in.sample_rate,
                  static_cast<unsigned long>(av_get_default_channel_layout(static_cast<int>(channelCount))));
    AVFilterContext* format = createFilter("aformat", options);
    if (format == nullptr) {
        ZLOG(ZT_LOG_INFO, "%s filter create fail\n", "aformat");
        freeGraph();
        return AVERROR(EINVAL);
    }
    if (avfilter_link(srcCtx, 0, format, 0) < 0) {
        ZLOG(ZT_LOG_WARNING, "%s filter link fail\n", "aformat");
        freeGraph();
        return AVERROR(EINVAL);
    }
    if ((ret = avfilter_link(format, 0, sinkCtx, 0)) < 0 || (ret = avfilter_graph_config(graph, nullptr)) < 0) {
        freeGraph();
        return ret;
    }
    return 0;
}

bool zelAudioFilter::formatChanged(const IZTFrame::audioInfo& info) const {
    const int64_t layout = static_cast<int32_t>(info.channel_layout & 0xffffffffu);
    return info.format != in.format || static_cast<uint64_t>(layout) != in.channel_layout ||
           static_cast<int>(channelCount) != in.channels || info.sample_rate != in.sample_rate;
}

// ---- frame path -------------------------------------------------------------

int zelAudioFilter::FilterLoop() {
    while (!inputQueue.empty() && outputQueue.size() <= 1) {
        IZTFrame* frame = inputQueue.pop();
        IZTFrame::audioInfo& info = frame->getInfo().audio;
        const int64_t layout = static_cast<int32_t>(info.channel_layout & 0xffffffffu);
        const int nb = info.nb_samples;
        const int rate = info.sample_rate;
        const int count = av_get_channel_layout_nb_channels(static_cast<uint64_t>(layout));
        channelCount = static_cast<float>(count);
        AVFrame* av = getAVFrame2(frame);

        const int mode = modeForChannels(count);
        if (mode == 0 && count != 0) ZLOG(ZT_LOG_ERROR, "zel vr not surport mode %d \n", 0);
        const bool isInvalid = invalid.load();
        if (mode == 0 || isInvalid) {
            ZLOG(ZT_LOG_WARNING, "zel filter not suppoort. inChannel %d, invalid %d, nb_samples %d", count,
                 isInvalid ? 1 : 0, nb);
            outputQueue.push(frame);
            return 0;
        }

        // A stream that changes its channel count or rate gets an effect made
        // for it: the old one would read past the converted samples.
        if (effect && (effectChannels != count || effectRate != rate)) {
            ReleaseTbVrAudio(effect);
            effect = nullptr;
        }
        if (effect == nullptr) {
            SetTbVrAudioLogCallback(logSink);
            ZLOG(ZT_LOG_DEBUG, "zel av filter inChannel %d,sample_rate:%d \n", count, rate);
            std::string path;
            {
                std::lock_guard<std::mutex> lock(optionMutex);
                path = modelPath;
            }
            effect = CreateTbVrAudio(nb, rate, mode, path.c_str());
            effectChannels = count;
            effectRate = rate;
        }

        // FFmpeg refuses frames whose format differs from the one the graph was
        // built for; build it again for the new format.
        if (graph == nullptr || srcCtx == nullptr || formatChanged(info)) {
            freeGraph();
            in.format = info.format;
            in.channel_layout = static_cast<uint64_t>(layout);
            in.channels = count;
            in.sample_rate = rate;
            int ret = initAVFilter();
            if (ret < 0) {
                delete frame;
                return ret;
            }
        }
        if (srcCtx == nullptr || av == nullptr) {
            ZLOG(ZT_LOG_ERROR, "mAbuffer_ctx is nullptr or av frame is nullptr");
            outputQueue.push(frame);
            return 0;
        }
        int ret = av_buffersrc_add_frame(srcCtx, av);
        if (ret < 0) {
            delete frame;
            return ret;
        }
        ret = av_buffersink_get_frame(sinkCtx, av);
        if (ret < 0) {
            ZLOG(ZT_LOG_ERROR, "avformat process error %d\n", ret);
            delete frame;
            return ret;
        }
        ret = SetTbVrAudio(effect, yaw.load(), pitch.load(), roll.load());
        if (ret < 0) {
            ZLOG(ZT_LOG_ERROR, "SetTbVrAudio process error %d\n", ret);
            delete frame;
            return ret;
        }
        const int64_t start = zt_getsteady_ms();
        // The converted frame's own count: the effect must not read more than
        // the conversion produced.
        const int frames = av->nb_samples;
        output.resize(2 * static_cast<size_t>(frames > 0 ? frames : 0));
        ret = ProcessTbVrAudio(effect, reinterpret_cast<const float*>(av->extended_data[0]), output.data(), frames);
        if (ret < 0) {
            ZLOG(ZT_LOG_ERROR, "ProcessTbVrAudio process error %d\n", ret);
            delete frame;
            return ret;
        }
        if (count == 1) {
            av_buffer_unref(&av->buf[0]);
            av->buf[0] = av_buffer_alloc(static_cast<size_t>(2) * av->linesize[0]);
            if (av->buf[0] == nullptr) {
                delete frame;
                return AVERROR(ENOMEM);
            }
            av->data[0] = av->buf[0]->data;
            av->extended_data[0] = av->buf[0]->data;
            av->linesize[0] *= 2;
        } else if (av_frame_make_writable(av) < 0) {
            delete frame;
            return AVERROR(ENOMEM);
        }
        std::memcpy(av->extended_data[0], output.data(),
                    static_cast<size_t>(getPCMDataLen(2, av->format, av->nb_samples)));
        av->channels = 2;
        av->channel_layout = static_cast<uint64_t>(zt_get_default_channel_layout(2));
        av_channel_layout_uninit(&av->ch_layout);
        av_channel_layout_default(&av->ch_layout, 2);
        info.channels = 2;
        info.channel_layout = av->channel_layout;
        info.format = av->format;
        checkTimeConsume(static_cast<unsigned long>(zt_getsteady_ms() - start));
        outputQueue.push(frame);
    }
    if (active) zt_msleep(10);
    return 0;
}

}  // namespace Orvia
