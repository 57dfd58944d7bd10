#include "audio_enhance_filter.h"

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/OrviaJSONItem.h>
#include <orvia_host/tornelffmpeg.h>
#include <orvia_host/zt_log.h>
#include <orvia_host/zt_utils.h>
#include <orvia_host/ztThread.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "dialoguenhance.h"
#include "normalizer.h"
#include "surround.h"

// The host hands channel masks in the old form; this filter speaks it too.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#define AE_TAG "AudioEnhanceFilter"
#define ALOG(level, ...) __log_print(level, AE_TAG, __VA_ARGS__)

namespace Orvia {

namespace {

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

bool oneTwoSixEight(int c) { return c == 1 || c == 2 || c == 6 || c == 8; }

}  // namespace

audioEnhanceFilter::audioEnhanceFilter(int) : isPrototype(true) { filterPrototype::addPrototype(this); }

audioEnhanceFilter::audioEnhanceFilter(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat, bool isActive)
    : IAudioFilter(inFormat, outFormat, isActive) {
    avfilter_register_all();
}

audioEnhanceFilter::~audioEnhanceFilter() {
    if (isPrototype) return;
    if (worker) {
        worker->stop();
        delete worker;
        worker = nullptr;
    }
    releaseEffects();
    freeOutputGraph();
    flush();
}

std::string audioEnhanceFilter::getName() { return "AudioEnhanceFilter"; }

bool audioEnhanceFilter::is_supported(const std::string& name, int, int, int) {
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

IAudioFilter* audioEnhanceFilter::clone(IZTFrame::audioInfo i, IZTFrame::audioInfo o, bool isActive) {
    return new audioEnhanceFilter(i, o, isActive);
}

int audioEnhanceFilter::init(unsigned long) {
    ALOG(ZT_LOG_INFO, "audioEnhance init");
    if (active && worker == nullptr) {
        worker = new ztThread([this] { return FilterLoop(); }, "AudioEnhanceFilter");
        worker->start();
    }
    return 1;
}

int audioEnhanceFilter::push(std::unique_ptr<IZTFrame>& frame, unsigned long) {
    if (!frame) return 0;
    if (inputQueue.size() > 1 || outputQueue.size() > 2) {
        if (!active) FilterLoop();
        return -11;
    }
    inputQueue.push(frame.release());
    if (!active) FilterLoop();
    return 0;
}

int audioEnhanceFilter::pull(std::unique_ptr<IZTFrame>& frame, unsigned long) {
    if (outputQueue.empty()) return -11;
    frame.reset(outputQueue.pop());
    return 0;
}

void audioEnhanceFilter::deleteFrames(FrameRing& ring) {
    while (!ring.empty()) delete ring.pop();
}

void audioEnhanceFilter::releaseEffects() {
    if (surround) zel_ReleaseSurround(surround);
    if (dialogue) zel_ReleaseDialoguEnhance(dialogue);
    if (normalizer) zel_ReleaseNormalizer(normalizer);
    surround = dialogue = normalizer = nullptr;
}

void audioEnhanceFilter::flush() {
    if (worker) worker->pause();
    deleteFrames(inputQueue);
    deleteFrames(outputQueue);
    freeInputGraph();
    releaseEffects();
    freeOutputGraph();
    returnFormat = -1;
    outGraphChannels = -1;
    outGraphRate = -1;
    if (worker) worker->start();
    windowSum = 0;
    timeWindow.clear();
    closeDumps();
}

void audioEnhanceFilter::setInvalid(bool value) {
    if (invalid.load() != value) {
        ALOG(ZT_LOG_INFO, "filter set invalid %d\n", value ? 1 : 0);
        invalid.store(value);
    }
}

void audioEnhanceFilter::setDCA(const DCACallback& callback) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    dcaCopy = callback;
    dca = callback;
}

void audioEnhanceFilter::setCurrentTarget(const std::string& target) { currentTarget = target; }

void audioEnhanceFilter::report(const char* event) {
    DCACallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = dcaCopy;
    }
    if (callback) callback(0, getName() + ":" + event);
}

int audioEnhanceFilter::setOption(const std::string& key, const std::string& value, const std::string&) {
    if (key == filterPrototype::FILTER_OPTION) {
        OrviaJSONItem json(value);
        if (!json.isValid()) {
            ALOG(ZT_LOG_WARNING, "options not json item");
            return 0;
        }
        if (json.hasItem("surround_effect_type")) {
            std::string type = json.getString("surround_effect_type", "");
            if (type == "MegaBass" || type == "3DSurround") {
                surroundType.store(type == "MegaBass" ? 13 : 1);
                ALOG(ZT_LOG_DEBUG, "audioEnhance set surround_effect_type: %s -> %d", type.c_str(), surroundType.load());
            } else {
                ALOG(ZT_LOG_WARNING, "audioEnhance unknown surround_effect_type: %s (supported: 3DSurround, MegaBass)",
                     type.c_str());
            }
        }
        if (json.hasItem("surround_mode")) {
            int mode = json.getInt("surround_mode", 1);
            if (mode >= 1 && mode <= 3) {
                surroundMode.store(mode);
                ALOG(ZT_LOG_DEBUG, "audioEnhance set surround_mode: %d", mode);
            }
        }
        if (json.hasItem("surround_limiter")) {
            surroundLimiter.store(json.getInt("surround_limiter", 1));
            ALOG(ZT_LOG_DEBUG, "audioEnhance set surround_limiter: %d", surroundLimiter.load());
        }
        if (json.hasItem("dialoguenhance_voice")) {
            double v = json.getDouble("dialoguenhance_voice", 1.0);
            // Below 1 counts as 1; a value that is not a finite number would
            // make every gain NaN and counts as 1 too.
            if (!(v >= 1.0) || !std::isfinite(v)) v = 1.0;
            voiceLevel.store(v);
            ALOG(ZT_LOG_DEBUG, "audioEnhance set dialoguenhance_voice: %f", v);
        }
        if (json.hasItem("enable_surround")) {
            if (json.getBool("enable_surround", false)) {
                enableSurround = true, enableDialogue = false, enableNormalizer = false;
                ALOG(ZT_LOG_DEBUG, "audioEnhance set enable_surround: true, disabled others");
            } else {
                enableSurround = false;
                ALOG(ZT_LOG_DEBUG, "audioEnhance set enable_surround: false");
            }
        }
        if (json.hasItem("enable_dialoguenhance")) {
            if (json.getBool("enable_dialoguenhance", false)) {
                enableDialogue = true, enableSurround = false, enableNormalizer = false;
                ALOG(ZT_LOG_DEBUG, "audioEnhance set enable_dialoguenhance: true, disabled others");
            } else {
                enableDialogue = false;
                ALOG(ZT_LOG_DEBUG, "audioEnhance set enable_dialoguenhance: false");
            }
        }
        if (json.hasItem("enable_normalizer")) {
            if (json.getBool("enable_normalizer", false)) {
                enableNormalizer = true, enableSurround = false, enableDialogue = false;
                ALOG(ZT_LOG_DEBUG, "audioEnhance set enable_normalizer: true, disabled others");
            } else {
                enableNormalizer = false;
                ALOG(ZT_LOG_DEBUG, "audioEnhance set enable_normalizer: false");
            }
        }
        if (json.hasItem("enable_dump")) {
            dumpEnabled.store(json.getBool("enable_dump", false));
            ALOG(ZT_LOG_DEBUG, "audioEnhance set enable_dump: %d", dumpEnabled.load() ? 1 : 0);
        }
        return 1;
    }
    try {
        if (key == filterPrototype::VIDEO_FPS_OPTION) {
            int32_t rate = 0;
            if (!integerPart(std::stod(value), &rate)) throw std::out_of_range("fps");
            frameRate.store(rate);
            overFps.store(isOverFps());
            ALOG(ZT_LOG_DEBUG, "audioEnhance set option fps : %d, isOverFps : %d\n", frameRate.load(),
                 overFps.load() ? 1 : 0);
        } else if (key == filterPrototype::PLAYER_SPEED_OPTION) {
            int32_t speed = 0;
            if (!integerPart(std::stof(value), &speed)) throw std::out_of_range("speed");
            playSpeed.store(speed);
            overFps.store(isOverFps());
            ALOG(ZT_LOG_DEBUG, "audioEnhance set option speed : %d, isOverFps : %d\n", playSpeed.load(),
                 overFps.load() ? 1 : 0);
        }
    } catch (const std::exception&) {
        ALOG(ZT_LOG_WARNING, "audioEnhance option %s is not a number: %s", key.c_str(), value.c_str());
        return 0;
    }
    return 1;
}

bool audioEnhanceFilter::isOverFps() {
    const int32_t p = product(frameRate.load(), playSpeed.load());
    if (invalid.load()) return p > 61;
    if (!overFps.load() && p >= 62)
        report(filterPrototype::FILTER_INVALID_OVER_FPS);
    else if (overFps.load() && p <= 61)
        report(filterPrototype::FILTER_VALID_RECOVERY);
    return p > 61;
}

void audioEnhanceFilter::checkTimeConsume(unsigned long elapsed) {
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
    if (static_cast<double>(budget / 8) * static_cast<double>(budget / 8) < static_cast<double>(mean)) {
        setInvalid(true);
        report(filterPrototype::FILTER_INVALID_PERFORMANCE);
        windowSum = 0;
        timeWindow.clear();
    }
}

// ---- conversion graphs -------------------------------------------------------

AVFrame* audioEnhanceFilter::getAVFrame2(IZTFrame* frame) { return frame ? frame->getAVFrame() : nullptr; }

void audioEnhanceFilter::freeInputGraph() {
    if (graph) avfilter_graph_free(&graph);
    graph = nullptr;
    srcCtx = sinkCtx = nullptr;
}

void audioEnhanceFilter::freeOutputGraph() {
    if (outGraph) avfilter_graph_free(&outGraph);
    outGraph = nullptr;
    outSrcCtx = outSinkCtx = nullptr;
}

int audioEnhanceFilter::createSrcBufferFilter() {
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
        ALOG(ZT_LOG_ERROR, "Could not initialize the abuffer filter.\n");
        return ret;
    }
    return 0;
}

AVFilterContext* audioEnhanceFilter::createFilter(const char* name, const char* options) {
    const AVFilter* filter = avfilter_get_by_name(name);
    if (filter == nullptr) {
        ALOG(ZT_LOG_ERROR, "audioEnhance create filter %s failed", name);
        return nullptr;
    }
    AVFilterContext* ctx = avfilter_graph_alloc_filter(graph, filter, name);
    if (ctx == nullptr) return nullptr;
    if (avfilter_init_str(ctx, options) < 0) {
        ALOG(ZT_LOG_ERROR, "Could not initialize the %s filter.\n", name);
        avfilter_free(ctx);
        return nullptr;
    }
    return ctx;
}

int audioEnhanceFilter::addFilter(AVFilterContext** previous, const char* name, const char* options) {
    AVFilterContext* ctx = createFilter(name, options);
    if (ctx == nullptr) {
        ALOG(ZT_LOG_INFO, "%s filter create fail\n", name);
        return AVERROR(EINVAL);
    }
    if (avfilter_link(*previous, 0, ctx, 0) < 0) {
        ALOG(ZT_LOG_WARNING, "%s filter link fail\n", name);
        return AVERROR(EINVAL);
    }
    *previous = ctx;
    return 0;
}

int audioEnhanceFilter::initAVFilter() {
    graph = avfilter_graph_alloc();
    if (graph == nullptr) return AVERROR(ENOMEM);
    int ret = createSrcBufferFilter();
    if (ret < 0) {
        freeInputGraph();
        return ret;
    }
    sinkCtx = createFilter("abuffersink", nullptr);
    if (sinkCtx == nullptr) {
        freeInputGraph();
        return AVERROR(EINVAL);
    }
    char options[1024];
    std::snprintf(options, sizeof(options), "sample_fmts=%s:sample_rates=%d:channel_layouts=0x%lx",
                  zt_get_sample_fmt_name(AV_SAMPLE_FMT_S16), in.sample_rate,
                  static_cast<unsigned long>(av_get_default_channel_layout(channelCount)));
    AVFilterContext* format = createFilter("aformat", options);
    if (format == nullptr) {
        ALOG(ZT_LOG_INFO, "%s filter create fail\n", "aformat");
        freeInputGraph();
        return AVERROR(EINVAL);
    }
    if (avfilter_link(srcCtx, 0, format, 0) < 0) {
        ALOG(ZT_LOG_WARNING, "%s filter link fail\n", "aformat");
        freeInputGraph();
        return AVERROR(EINVAL);
    }
    if ((ret = avfilter_link(format, 0, sinkCtx, 0)) < 0 || (ret = avfilter_graph_config(graph, nullptr)) < 0) {
        freeInputGraph();
        return ret;
    }
    return 0;
}

int audioEnhanceFilter::initOutputAVFilter(int channels, int rate) {
    if (returnFormat == AV_SAMPLE_FMT_S16 || returnFormat == -1) return 0;
    freeOutputGraph();
    const AVFilter* abuffer = avfilter_get_by_name("abuffer");
    const AVFilter* abuffersink = avfilter_get_by_name("abuffersink");
    const AVFilter* aformat = avfilter_get_by_name("aformat");
    outGraph = avfilter_graph_alloc();
    if (!outGraph || !abuffer || !abuffersink || !aformat) {
        freeOutputGraph();
        return -1;
    }
    const unsigned long layout = static_cast<unsigned long>(av_get_default_channel_layout(channels));
    char options[256];
    std::snprintf(options, sizeof(options), "time_base=1/%d:sample_rate=%d:sample_fmt=%s:channel_layout=0x%lx", rate,
                  rate, zt_get_sample_fmt_name(AV_SAMPLE_FMT_S16), layout);
    AVFilterContext* conv = nullptr;
    int ret = avfilter_graph_create_filter(&outSrcCtx, abuffer, "out_src", options, nullptr, outGraph);
    if (ret >= 0) ret = avfilter_graph_create_filter(&outSinkCtx, abuffersink, "out_sink", nullptr, nullptr, outGraph);
    if (ret >= 0) {
        std::snprintf(options, sizeof(options), "sample_fmts=%s:sample_rates=%d:channel_layouts=0x%lx",
                      zt_get_sample_fmt_name(returnFormat), rate, layout);
        ret = avfilter_graph_create_filter(&conv, aformat, "out_aformat", options, nullptr, outGraph);
    }
    if (ret >= 0) ret = avfilter_link(outSrcCtx, 0, conv, 0);
    if (ret >= 0) ret = avfilter_link(conv, 0, outSinkCtx, 0);
    if (ret >= 0) ret = avfilter_graph_config(outGraph, nullptr);
    if (ret < 0) {
        freeOutputGraph();
        return ret;
    }
    ALOG(ZT_LOG_INFO, "audioEnhance: output filter graph initialized. S16 -> %s, channels=%d, sample_rate=%d",
         zt_get_sample_fmt_name(returnFormat), channels, rate);
    return 0;
}

// ---- frame path -------------------------------------------------------------

bool audioEnhanceFilter::writeOutput(IZTFrame* frame, AVFrame* av, const short* samples, int outChannels,
                                     int inChannels, int rate, int nb) {
    IZTFrame::audioInfo& info = frame->getInfo().audio;
    const size_t len = static_cast<size_t>(outChannels) * nb * 2;
    const uint64_t layout = static_cast<uint64_t>(av_get_default_channel_layout(outChannels));
    auto setLayout = [&](int format) {
        av->channels = outChannels;
        av->channel_layout = layout;
        av_channel_layout_uninit(&av->ch_layout);
        av_channel_layout_default(&av->ch_layout, outChannels);
        info.channels = outChannels;
        info.channel_layout = layout;
        info.format = format;
    };
    bool direct = returnFormat == AV_SAMPLE_FMT_S16 || returnFormat == -1;
    if (!direct) {
        if (outGraph && (outGraphChannels != outChannels || outGraphRate != rate)) freeOutputGraph();
        if (outGraph == nullptr) {
            if (initOutputAVFilter(outChannels, rate) < 0 || outGraph == nullptr) {
                direct = true;
            } else {
                outGraphChannels = outChannels;
                outGraphRate = rate;
            }
        }
    }
    if (!direct) {
        AVFrame* tmp = av_frame_alloc();
        if (tmp == nullptr) {
            ALOG(ZT_LOG_WARNING, "audioEnhance: av_frame_alloc failed, fallback to S16");
            direct = true;
        } else {
            tmp->format = AV_SAMPLE_FMT_S16;
            tmp->channels = outChannels;
            tmp->channel_layout = layout;
            av_channel_layout_default(&tmp->ch_layout, outChannels);
            tmp->sample_rate = rate;
            tmp->nb_samples = nb;
            int ret = av_frame_get_buffer(tmp, 0);
            if (ret < 0) {
                ALOG(ZT_LOG_WARNING, "audioEnhance: av_frame_get_buffer failed (ret=%d), fallback to S16", ret);
                av_frame_free(&tmp);
                direct = true;
            } else {
                std::memcpy(tmp->data[0], samples, len);
                ret = av_buffersrc_add_frame(outSrcCtx, tmp);
                av_frame_free(&tmp);
                AVFrame* converted = av_frame_alloc();
                if (ret >= 0) ret = converted ? av_buffersink_get_frame(outSinkCtx, converted) : AVERROR(ENOMEM);
                if (ret < 0) {
                    ALOG(ZT_LOG_WARNING, "audioEnhance: output format conversion failed (ret=%d), fallback to S16", ret);
                    av_frame_free(&converted);
                    // The graph may hold a half-taken frame; start it afresh.
                    freeOutputGraph();
                    direct = true;
                } else {
                    for (int i = 0; i < 8; ++i) {
                        av_buffer_unref(&av->buf[i]);
                        av->buf[i] = converted->buf[i];
                        converted->buf[i] = nullptr;
                        av->data[i] = converted->data[i];
                        av->linesize[i] = converted->linesize[i];
                    }
                    if (av->extended_data != av->data) av_freep(&av->extended_data);
                    av->extended_data = av->data;
                    av->format = returnFormat;
                    av->nb_samples = converted->nb_samples;
                    av_frame_free(&converted);
                    setLayout(returnFormat);
                    return true;
                }
            }
        }
    }
    // Direct: S16 as the effect left it.
    if (outChannels != inChannels || av->buf[0] == nullptr || av->buf[0]->size < len) {
        av_buffer_unref(&av->buf[0]);
        av->buf[0] = av_buffer_alloc(len);
        if (av->buf[0] == nullptr) return false;
        av->data[0] = av->buf[0]->data;
        av->extended_data[0] = av->buf[0]->data;
        av->linesize[0] = static_cast<int>(len);
    }
    std::memcpy(av->extended_data[0], samples, len);
    setLayout(av->format);
    return true;
}

int audioEnhanceFilter::FilterLoop() {
    while (!inputQueue.empty() && outputQueue.size() <= 1) {
        IZTFrame* frame = inputQueue.pop();
        IZTFrame::audioInfo& info = frame->getInfo().audio;
        const int64_t layout = static_cast<int32_t>(info.channel_layout & 0xffffffffu);
        const int channels = info.channels;
        const int rate = info.sample_rate;
        if (returnFormat == -1) returnFormat = info.format;
        channelCount = channels;
        AVFrame* av = getAVFrame2(frame);

        const bool doSurround = enableSurround.load(), doDialogue = enableDialogue.load(),
                   doNormalizer = enableNormalizer.load();
        if (invalid.load() || (!doSurround && !doDialogue && !doNormalizer)) {
            outputQueue.push(frame);
            return 0;
        }
        const bool musicRate = rate == 44100 || rate == 48000;
        const bool applies = (doSurround && oneTwoSixEight(channels) && musicRate) ||
                             (doDialogue && channels == 2 && musicRate) ||
                             (doNormalizer && oneTwoSixEight(channels) && (musicRate || rate == 16000));
        if (!applies) {
            outputQueue.push(frame);
            continue;
        }
        // A stream that changes format mid-way gets a graph for the new one
        // (FFmpeg refuses such frames on the old graph).
        const bool changed = graph && (info.format != in.format || static_cast<uint64_t>(layout) != in.channel_layout ||
                                       channels != in.channels || rate != in.sample_rate);
        if (changed) freeInputGraph();
        if (graph == nullptr || srcCtx == nullptr) {
            in.format = info.format;
            in.channel_layout = static_cast<uint64_t>(layout);
            in.channels = channels;
            in.sample_rate = rate;
            int ret = initAVFilter();
            if (ret < 0) {
                ALOG(ZT_LOG_ERROR, "init AVFilter error %d\n", ret);
                delete frame;
                return ret;
            }
        }
        if (srcCtx == nullptr || av == nullptr) {
            ALOG(ZT_LOG_ERROR, "mAbuffer_ctx is nullptr or avframe is nullptr");
            outputQueue.push(frame);
            return 0;
        }
        int ret = av_buffersrc_add_frame(srcCtx, av);
        if (ret < 0) {
            ALOG(ZT_LOG_ERROR, "av_buffersrc_add_frame error %d\n", ret);
            delete frame;
            return ret;
        }
        ret = av_buffersink_get_frame(sinkCtx, av);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            ALOG(ZT_LOG_DEBUG, "audioEnhance av_buffersink_get_frame error %d\n", ret);
            delete frame;
            break;
        }
        if (ret < 0) {
            ALOG(ZT_LOG_ERROR, "av_buffersink_get_frame error %d\n", ret);
            delete frame;
            return ret;
        }
        // The converted frame's own count: the effects must not read more
        // than the conversion produced.
        const int frames = av->nb_samples;
        short* input = reinterpret_cast<short*>(av->extended_data[0]);
        const std::string stage = doDialogue ? "dialoguenhance" : doSurround ? "surround" : "normalizer";
        const bool dumping = dumpEnabled.load();
        if (dumping) dumpPCMData(input, channels, frames, stage, true);

        int outChannels = channels;
        const short* result = nullptr;
        if (doDialogue && channels == 2) {
            if (dialogue == nullptr) {
                const double voice = voiceLevel.load();
                ALOG(ZT_LOG_DEBUG, "audioEnhance creating dialoguenhance handler. channels=%d, sampleRate=%d, voice=%f",
                     2, rate, voice);
                dialogue = zel_CreateDialoguEnhance(2, rate, 1.0, 1.0, voice);
                if (dialogue == nullptr) {
                    ALOG(ZT_LOG_WARNING, "audioEnhance createDialoguEnhance failed!");
                    delete frame;
                    return -1;
                }
            }
            effectOutput.resize(2 * static_cast<size_t>(frames));
            ret = zel_ProcessDialoguEnhance(dialogue, input, effectOutput.data(), frames, rate);
            if (ret < 0) {
                ALOG(ZT_LOG_ERROR, "audioEnhance ProcessDialoguEnhance failed! ret=%d", ret);
                delete frame;
                return -1;
            }
            outChannels = 2;
            result = effectOutput.data();
        } else if (doSurround && oneTwoSixEight(channels)) {
            const int type = surroundType.load();
            if (surround == nullptr) {
                ALOG(ZT_LOG_DEBUG,
                     "audioEnhance creating surround handler. channels=%d, sampleRate=%d, type=%d, mode=%d, limiter=%d",
                     channels, rate, type, surroundMode.load(), surroundLimiter.load());
                surround = zel_CreateSurround(channels, rate, type, surroundMode.load(), surroundLimiter.load());
                if (surround == nullptr) {
                    ALOG(ZT_LOG_WARNING, "audioEnhance createSurround failed!");
                    delete frame;
                    return -1;
                }
            }
            outChannels = type == 6 ? 6 : type == 7 ? 8 : 2;
            effectOutput.resize(static_cast<size_t>(outChannels) * frames);
            // The two-channel processors take two samples a frame: present mono
            // as the same signal on both channels.
            short* source = input;
            if (channels == 1) {
                stereoScratch.resize(2 * static_cast<size_t>(frames));
                for (int i = 0; i < frames; ++i) stereoScratch[2 * i] = stereoScratch[2 * i + 1] = input[i];
                source = stereoScratch.data();
            }
            ret = zel_ProcessSurround(surround, source, effectOutput.data(), frames);
            if (ret < 0) {
                ALOG(ZT_LOG_ERROR, "audioEnhance ProcessSurround failed! ret=%d", ret);
                delete frame;
                return -1;
            }
            result = effectOutput.data();
        } else if (doNormalizer && oneTwoSixEight(outChannels)) {
            if (normalizer == nullptr) {
                ALOG(ZT_LOG_DEBUG, "audioEnhance creating normalizer handler. channels=%d, sampleRate=%d", outChannels,
                     rate);
                normalizer = zel_CreateNormalizer(outChannels, rate);
                if (normalizer == nullptr) {
                    ALOG(ZT_LOG_WARNING, "audioEnhance createNormalizer failed!");
                    delete frame;
                    return -1;
                }
            }
            effectOutput.resize(static_cast<size_t>(outChannels) * frames);
            ret = zel_ProcessNormalizer(normalizer, input, effectOutput.data(), frames, outChannels);
            if (ret < 0) {
                ALOG(ZT_LOG_ERROR, "audioEnhance ProcessNormalizer failed! ret=%d", ret);
                delete frame;
                return -1;
            }
            result = effectOutput.data();
        }
        if (result == nullptr) {  // nothing ran (cannot happen after the applicability check)
            outputQueue.push(frame);
            continue;
        }
        if (!writeOutput(frame, av, result, outChannels, channels, rate, frames)) {
            delete frame;
            return AVERROR(ENOMEM);
        }
        if (dumping) dumpPCMData(result, outChannels, frames, stage, false);
        outputQueue.push(frame);
    }
    if (active) zt_msleep(10);
    return 0;
}

}  // namespace Orvia
