#include "zel_audio_filter.h"

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/OrviaJSONItem.h>
#include <orvia_host/tornelffmpeg.h>
#include <orvia_host/zt_log.h>
#include <orvia_host/zt_utils.h>
#include <orvia_host/ztThread.h>

#include <algorithm>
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

#include <orvia_common/sofa_check.h>

#include "tb_vr_audio.h"

// The host hands channel masks in the old form; this filter speaks it too.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#define ZEL_TAG "zelAudioFilter"
#define ZLOG(level, ...) __log_print(level, ZEL_TAG, __VA_ARGS__)

namespace Orvia {

namespace {

int logSink(const char* text, size_t length) { return my_printf(text, static_cast<int>(length)); }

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

const AudioFilterTexts kZelTexts = {ZEL_TAG, "zel init", "zel", "kemambisonics create filter %s failed"};

zelAudioFilter::zelAudioFilter(int) : AudioFilterFrame(kZelTexts, {"zel"}) {}

zelAudioFilter::zelAudioFilter(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat, bool isActive)
    : AudioFilterFrame(kZelTexts, {"zel"}, AV_SAMPLE_FMT_FLT, inFormat, outFormat, isActive) {}

zelAudioFilter::~zelAudioFilter() {
    if (isPrototype) return;
    stopWorker();
    if (effect) {
        ReleaseTbVrAudio(effect);
        effect = nullptr;
        ZLOG(ZT_LOG_DEBUG, "ReleaseTbVrAudio \n");
    }
    flush();
    freeGraph();
}

IAudioFilter* zelAudioFilter::clone(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat, bool isActive) {
    return new zelAudioFilter(inFormat, outFormat, isActive);
}

void zelAudioFilter::applyFilterOptions(const OrviaJSONItem& json) {
    if (json.hasItem("modelPath")) {
        // A SOFA file whose numbers are not finite would turn every sample
        // into NaN: it is refused here, and the path the filter had stays.
        const std::string path = json.getString("modelPath", "");
        const std::string fault = path.empty() ? std::string() : orvia::sofaFileFault(path);
        if (!fault.empty()) {
            ZLOG(ZT_LOG_ERROR, "zel modelPath %s refused: %s", path.c_str(), fault.c_str());
        } else {
            std::lock_guard<std::mutex> lock(optionMutex);
            modelPath = path;
        }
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
}

// ---- frame path -------------------------------------------------------------

int zelAudioFilter::FilterLoop() {
    while (!inputQueue.empty() && outputQueue.producerCount() <= 1) {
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
            queueOutput(frame);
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
        if (graph == nullptr || srcCtx == nullptr || formatChanged(info, count)) {
            freeGraph();
            takeFormat(info, count);
            int ret = initAVFilter();
            if (ret < 0) {
                delete frame;
                return ret;
            }
        }
        if (srcCtx == nullptr || av == nullptr) {
            ZLOG(ZT_LOG_ERROR, "mAbuffer_ctx is nullptr or av frame is nullptr");
            queueOutput(frame);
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
        // No NaN or infinity leaves the filter, whatever reached the effect
        // (a NaN input sample spreads through the renderer's filters): the
        // block becomes silence and the log says so.
        size_t nonFinite = 0;
        for (float v : output) nonFinite += std::isfinite(v) ? 0 : 1;
        if (nonFinite != 0) {
            ZLOG(ZT_LOG_ERROR, "zel effect gave %zu non-finite samples of %zu; the block is silenced", nonFinite,
                 output.size());
            std::fill(output.begin(), output.end(), 0.f);
            // The effect's filters hold the NaN in their overlap: the next
            // block starts from a new effect.
            ReleaseTbVrAudio(effect);
            effect = nullptr;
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
        queueOutput(frame);
    }
    if (active) zt_msleep(10);
    return 0;
}

}  // namespace Orvia
