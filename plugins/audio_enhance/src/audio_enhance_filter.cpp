/*
 * Passes queued audio frames through one of three effects and hands them on in the sample format
 * the stream arrived in. FilterLoop pops a frame, converts it to S16 through the input graph,
 * creates the chosen effect's handle on first use and gives the result to writeOutput. That either
 * copies the S16 samples into the frame or converts them back through a second graph. Options land
 * in atomics that FilterLoop reads as it goes; mode, limiter and voice level are read only when a
 * handle is created, so they count from the next creation after releaseEffects.
 */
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

// The channel counts that surround and the normaliser accept. FilterLoop passes frames with
// another count on without an effect.
bool oneTwoSixEight(int c) { return c == 1 || c == 2 || c == 6 || c == 8; }

}  // namespace

const AudioFilterTexts kEnhanceTexts = {AE_TAG, "audioEnhance init", "audioEnhance", "audioEnhance create filter %s failed"};

// The int is ignored and only selects this overload, which gives the base class no stream formats.
audioEnhanceFilter::audioEnhanceFilter(int) : AudioFilterFrame(kEnhanceTexts, {"audioEnhance"}) {}

// S16 is the format handed to the base class for the input graph. FilterLoop casts the converted
// samples to short, so the two must change together.
audioEnhanceFilter::audioEnhanceFilter(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat, bool isActive)
    : AudioFilterFrame(kEnhanceTexts, {"audioEnhance"}, AV_SAMPLE_FMT_S16, inFormat, outFormat, isActive) {}

audioEnhanceFilter::~audioEnhanceFilter() {
    if (isPrototype) return;
    // The worker has to stop before anything is freed, because FilterLoop uses the effect handles
    // and the output graph.
    stopWorker();
    releaseEffects();
    freeOutputGraph();
    flush();
}

// The new filter gets only the formats and the active flag; options set on this one are not
// copied. It is returned as a raw pointer from new, for the receiver to delete.
IAudioFilter* audioEnhanceFilter::clone(IZTFrame::audioInfo i, IZTFrame::audioInfo o, bool isActive) {
    return new audioEnhanceFilter(i, o, isActive);
}

// Clearing the handles makes a second call harmless and tells FilterLoop to create the effect
// again, with the options as they stand then.
void audioEnhanceFilter::releaseEffects() {
    if (surround) zel_ReleaseSurround(surround);
    if (dialogue) zel_ReleaseDialoguEnhance(dialogue);
    if (normalizer) zel_ReleaseNormalizer(normalizer);
    surround = dialogue = normalizer = nullptr;
}

void audioEnhanceFilter::flushWhilePaused() {
    freeGraph();
    releaseEffects();
    freeOutputGraph();
    // With -1 the original format counts as unknown, and FilterLoop takes it from the next frame
    // it pops. Without this reset a new stream would be returned in the old stream's format.
    returnFormat = -1;
    outGraphChannels = -1;
    outGraphRate = -1;
}

// This also clears the session id, so dumps written after a flush go to new files.
void audioEnhanceFilter::afterFlush() { closeDumps(); }

// A key that is missing leaves its setting as it was. The three enable keys are handled in a fixed
// order, and turning one on turns the other two off, so the last true one wins: surround and
// normalizer both true leaves only the normaliser on. Turning one off does not touch the others.
void audioEnhanceFilter::applyFilterOptions(const OrviaJSONItem& json) {
        if (json.hasItem("surround_effect_type")) {
            std::string type = json.getString("surround_effect_type", "");
            if (type == "MegaBass" || type == "3DSurround") {
                // Both values lead to two-channel output in FilterLoop. An unknown name is logged
                // and the former type stays.
                surroundType.store(type == "MegaBass" ? 13 : 1);
                ALOG(ZT_LOG_DEBUG, "audioEnhance set surround_effect_type: %s -> %d", type.c_str(), surroundType.load());
            } else {
                ALOG(ZT_LOG_WARNING, "audioEnhance unknown surround_effect_type: %s (supported: 3DSurround, MegaBass)",
                     type.c_str());
            }
        }
        if (json.hasItem("surround_mode")) {
            int mode = json.getInt("surround_mode", 1);
            // A mode outside 1 to 3 is ignored without a log line and the former mode stays.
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
}

// ---- conversion graphs -------------------------------------------------------

void audioEnhanceFilter::freeOutputGraph() {
    // Freeing the graph frees the filter contexts inside it, so the source and sink pointers only
    // need clearing.
    if (outGraph) avfilter_graph_free(&outGraph);
    outGraph = nullptr;
    outSrcCtx = outSinkCtx = nullptr;
}

// Builds the graph that turns the effect's S16 into returnFormat. When that is S16 already, or
// still unknown, it returns 0 without building anything, so a caller must check outGraph as well
// as the result. On failure no half-built graph is left behind.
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
    // The graph options take the layout as a hexadecimal mask; two channels give 0x3, front left
    // and front right.
    const unsigned long layout = static_cast<unsigned long>(av_get_default_channel_layout(channels));
    char options[256];
    std::snprintf(options, sizeof(options), "time_base=1/%d:sample_rate=%d:sample_fmt=%s:channel_layout=0x%lx", rate,
                  rate, zt_get_sample_fmt_name(AV_SAMPLE_FMT_S16), layout);
    AVFilterContext* conv = nullptr;
    // From here each step runs only if the one before it succeeded, so the single check at the end
    // cleans up after a failure at any of them.
    int ret = avfilter_graph_create_filter(&outSrcCtx, abuffer, "out_src", options, nullptr, outGraph);
    if (ret >= 0) ret = avfilter_graph_create_filter(&outSinkCtx, abuffersink, "out_sink", nullptr, nullptr, outGraph);
    if (ret >= 0) {
        // Rate and layout are the same as on the source side, so the sample format is the only
        // thing this graph converts.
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
    // Size in bytes of packed S16: 2 channels of 1024 samples take 2 * 1024 * 2 = 4096.
    const size_t len = static_cast<size_t>(outChannels) * nb * 2;
    const uint64_t layout = static_cast<uint64_t>(av_get_default_channel_layout(outChannels));
    // Keeps three descriptions of the channels in step: the frame's old mask fields, its newer
    // ch_layout, and the host's own info. The old ch_layout is released first because it may own
    // memory.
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
        // A graph is configured for one channel count and one rate, so a change in either needs a
        // new one.
        if (outGraph && (outGraphChannels != outChannels || outGraphRate != rate)) freeOutputGraph();
        if (outGraph == nullptr) {
            if (initOutputAVFilter(outChannels, rate) < 0 || outGraph == nullptr) {
                // If no graph can be built, the frame still goes out, as S16, rather than being
                // lost.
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
            // Format, layout and sample count must be set before this call, since the buffer size
            // is worked out from them.
            int ret = av_frame_get_buffer(tmp, 0);
            if (ret < 0) {
                ALOG(ZT_LOG_WARNING, "audioEnhance: av_frame_get_buffer failed (ret=%d), fallback to S16", ret);
                av_frame_free(&tmp);
                direct = true;
            } else {
                std::memcpy(tmp->data[0], samples, len);
                // On success the graph takes over the samples and leaves tmp empty; on failure tmp
                // still holds them. Freeing tmp next is right in both cases.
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
                    // Moves the converted planes into the host's frame without copying samples.
                    // Each old buffer is released first, and the moved pointer is cleared in
                    // converted so that freeing it does not release the buffer a second time.
                    // Eight entries are enough for planar output, as the effects produce at most 8
                    // channels.
                    for (int i = 0; i < 8; ++i) {
                        av_buffer_unref(&av->buf[i]);
                        av->buf[i] = converted->buf[i];
                        converted->buf[i] = nullptr;
                        av->data[i] = converted->data[i];
                        av->linesize[i] = converted->linesize[i];
                    }
                    // FFmpeg allocates extended_data separately only when the planes do not fit in
                    // data; after the move they do, so such an array is freed and the pointer set
                    // back to data.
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
        // A kept buffer must have the same channel count and enough room. Mono turned into stereo
        // does not: 1024 samples took 2048 bytes and now need 4096.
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

// Handles frames until the input runs out or more than one frame waits on the output side. Returns
// 0 or a negative error. Each popped frame is owned here until it is either queued for output or
// deleted, and each way out of the loop body must do exactly one of these.
int audioEnhanceFilter::FilterLoop() {
    while (!inputQueue.empty() && outputQueue.producerCount() <= 1) {
        IZTFrame* frame = inputQueue.pop();
        IZTFrame::audioInfo& info = frame->getInfo().audio;
        const int channels = info.channels;
        const int rate = info.sample_rate;
        // Taken before the bypass check and before the graph converts the frame, because
        // afterwards the original format can no longer be read from it.
        if (returnFormat == -1) returnFormat = info.format;
        channelCount = static_cast<float>(channels);
        AVFrame* av = getAVFrame2(frame);

        // Read once into locals, so that an option changed meanwhile cannot switch effects halfway
        // through this frame.
        const bool doSurround = enableSurround.load(), doDialogue = enableDialogue.load(),
                   doNormalizer = enableNormalizer.load();
        if (invalid.load() || (!doSurround && !doDialogue && !doNormalizer)) {
            queueOutput(frame);
            return 0;
        }
        const bool musicRate = rate == 44100 || rate == 48000;
        // Dialogue needs stereo, and only the normaliser also accepts 16 kHz. A 16 kHz stereo
        // frame is therefore normalised if that is enabled, but passes surround and dialogue
        // unchanged.
        const bool applies = (doSurround && oneTwoSixEight(channels) && musicRate) ||
                             (doDialogue && channels == 2 && musicRate) ||
                             (doNormalizer && oneTwoSixEight(channels) && (musicRate || rate == 16000));
        if (!applies) {
            queueOutput(frame);
            continue;
        }
        // A stream that changes format mid-way gets a graph for the new one
        // (FFmpeg refuses such frames on the old graph).
        if (graph && formatChanged(info, channels)) freeGraph();
        if (graph == nullptr || srcCtx == nullptr) {
            takeFormat(info, channels);
            int ret = initAVFilter();
            if (ret < 0) {
                ALOG(ZT_LOG_ERROR, "init AVFilter error %d\n", ret);
                delete frame;
                return ret;
            }
        }
        if (srcCtx == nullptr || av == nullptr) {
            ALOG(ZT_LOG_ERROR, "mAbuffer_ctx is nullptr or avframe is nullptr");
            queueOutput(frame);
            return 0;
        }
        // On success the graph takes the samples and leaves av empty, and the sink then fills the
        // same av with S16. If the sink yields nothing, the frame has no samples left to pass on,
        // which is why the error paths delete it instead of queueing it.
        int ret = av_buffersrc_add_frame(srcCtx, av);
        if (ret < 0) {
            ALOG(ZT_LOG_ERROR, "av_buffersrc_add_frame error %d\n", ret);
            delete frame;
            return ret;
        }
        ret = av_buffersink_get_frame(sinkCtx, av);
        // EAGAIN means that the graph wants more input before it gives output. This is no failure:
        // the loop ends and the method returns 0.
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
        // Becomes part of the dump's file name. The order of the tests matches the order of the
        // branches below, so the name fits the effect that runs.
        const std::string stage = doDialogue ? "dialoguenhance" : doSurround ? "surround" : "normalizer";
        // Read once for both dumps, so switching the option during a frame cannot leave an input
        // dump without its output.
        const bool dumping = dumpEnabled.load();
        if (dumping) dumpPCMData(input, channels, frames, stage, true);

        int outChannels = channels;
        const short* result = nullptr;
        if (doDialogue && channels == 2) {
            if (dialogue == nullptr) {
                const double voice = voiceLevel.load();
                ALOG(ZT_LOG_DEBUG, "audioEnhance creating dialoguenhance handler. channels=%d, sampleRate=%d, voice=%f",
                     2, rate, voice);
                // The voice level is fixed into the handle here, and later frames reuse the
                // handle.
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
            // Only types 6 and 7 keep more than two channels. The options set just 1 or 13, so a
            // 5.1 frame of 1024 samples shrinks from 6144 values to 2048.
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
            // The channel count does not change here, so input and output have equal size.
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
            queueOutput(frame);
            continue;
        }
        if (!writeOutput(frame, av, result, outChannels, channels, rate, frames)) {
            delete frame;
            return AVERROR(ENOMEM);
        }
        // Dumps the effect's own S16 result, not the frame, which may already be back in the
        // stream's original format.
        if (dumping) dumpPCMData(result, outChannels, frames, stage, false);
        queueOutput(frame);
    }
    // Reached when there is no input, the output is full or the graph wants more. The pause keeps
    // a caller that calls again at once from spinning.
    if (active) zt_msleep(10);
    return 0;
}

}  // namespace Orvia

#undef ALOG
#undef AE_TAG
