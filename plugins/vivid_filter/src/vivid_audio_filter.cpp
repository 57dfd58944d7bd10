/*
 * Each frame from the input queue is turned into binaural stereo and handed on in the same frame
 * object. The first usable frame with static metadata creates the renderer, which then lives until
 * destruction. A graph converts the samples to interleaved float, and the renderer takes those
 * samples first, then the frame's metadata record, before its stereo block is pulled and copied
 * back. Frames that need no rendering or cannot have it pass through unchanged, while a failure
 * partway deletes the frame and returns an error code.
 */
#include "vivid_audio_filter.h"

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/zt_log.h>
#include <orvia_host/zt_utils.h>

#include <cstring>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "avs3_metadata_record.h"
#include "stream_renderer.h"

// The host hands channel masks in the old form; this filter speaks it too.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#define VIVID_TAG "VividAudioFilter"
#define VLOG(level, ...) __log_print(level, VIVID_TAG, __VA_ARGS__)

namespace Orvia {

namespace {

const AudioFilterTexts kTexts = {VIVID_TAG, "vivid init", "vivid", "kemambisonics create filter %s failed"};

// Holds a reference to the frame's metadata buffer for the length of a pass,
// so the record stays readable whatever the conversion does with the frame.
struct MetadataRef {
    // If taking the reference fails, buffer is null and record() reports no record, so the frame
    // passes through unrendered.
    explicit MetadataRef(const AVBufferRef* ref) : buffer(ref ? av_buffer_ref(ref) : nullptr) {}
    ~MetadataRef() { av_buffer_unref(&buffer); }
    // A copy would release the same reference a second time in its destructor.
    MetadataRef(const MetadataRef&) = delete;
    MetadataRef& operator=(const MetadataRef&) = delete;
    // The pointer is borrowed from the buffer and must not outlive this object.
    Avs3MetaDataStructure* record() const {
        // A buffer too short for the record is no record: reading it would
        // leave the buffer.
        if (buffer == nullptr || buffer->size < sizeof(Avs3MetaDataStructure)) return nullptr;
        return reinterpret_cast<Avs3MetaDataStructure*>(buffer->data);
    }
    AVBufferRef* buffer;
};

}  // namespace

// The length is ignored, so the text must end in a null character. Passing it through "%s" keeps
// percent signs in it from being read as format directives.
int my_printf(const char* text, int) {
    __log_print(ZT_LOG_DEBUG, VIVID_TAG, "%s", text);
    return 0;
}

vividAudioFilter::vividAudioFilter(int) : AudioFilterFrame(kTexts, {"vivid"}) {}

vividAudioFilter::vividAudioFilter(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat, bool isActive)
    : AudioFilterFrame(kTexts, {"vivid"}, AV_SAMPLE_FMT_FLT, inFormat, outFormat, isActive) {}

// The worker has to stop before the renderer is deleted, because FilterLoop uses the renderer
// without a lock.
vividAudioFilter::~vividAudioFilter() {
    if (isPrototype) return;
    stopWorker();
    if (renderer) {
        renderer->DestroyRenderer();
        delete renderer;
        renderer = nullptr;
    }
    flush();
}

IAudioFilter* vividAudioFilter::clone(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat, bool isActive) {
    return new vividAudioFilter(inFormat, outFormat, isActive);
}

void vividAudioFilter::checkTimeConsume(unsigned long) {}

void vividAudioFilter::flushWhilePaused() {
    // The next frame builds a graph for its own format; the renderer stays.
    freeGraph();
    // Lets the next frame with static metadata try to create a renderer again.
    rendererFailed = false;
}

// buildGraph reports through stage which step failed, which selects the message. The caller judges
// success by the returned code alone, negative meaning failure.
int vividAudioFilter::initAVFilter() {
    GraphStage stage = GraphStage::None;
    const int ret = buildGraph(&stage);
    switch (stage) {
        case GraphStage::Source: VLOG(ZT_LOG_ERROR, "Failed to create source buffer filter: %d\n", ret); break;
        case GraphStage::Sink: VLOG(ZT_LOG_ERROR, "Failed to create buffer sink filter\n"); break;
        case GraphStage::Format: VLOG(ZT_LOG_ERROR, "Failed to add aformat filter: %d\n", ret); break;
        case GraphStage::Link: VLOG(ZT_LOG_ERROR, "Failed to link filters: %d\n", ret); break;
        case GraphStage::Configure: VLOG(ZT_LOG_ERROR, "Failed to configure filter graph: %d\n", ret); break;
        case GraphStage::None: break;
    }
    return ret;
}

// After this call the frame, its info and its AVFrame must not be touched. The code is handed back
// so that callers can delete and return in one statement.
int vividAudioFilter::drop(IZTFrame* frame, int code) {
    delete frame;
    return code;
}

int vividAudioFilter::FilterLoop() {
    while (!inputQueue.empty() && outputQueue.producerCount() <= 1) {
        IZTFrame* frame = inputQueue.pop();
        // A reference into the frame, so the stereo values written at the end reach the next
        // reader. The copies below keep the input's values.
        IZTFrame::audioInfo& info = frame->getInfo().audio;
        const int channels = info.channels;
        const int nb = info.nb_samples;
        const int rate = info.sample_rate;
        channelCount = static_cast<float>(channels);
        AVFrame* av = getAVFrame2(frame);

        if (invalid.load(std::memory_order_acquire)) {
            queueOutput(frame);
            return 0;
        }
        const MetadataRef metadata(av ? av->opaque_ref : nullptr);
        Avs3MetaDataStructure* record = metadata.record();
        if (record == nullptr) {
            VLOG(ZT_LOG_DEBUG, "The frame does not contain metadata(opaque)");
            queueOutput(frame);
            return 0;
        }
        // This also guarantees the two channels of room that the in-place stereo write relies on.
        if (channels <= 1) {
            VLOG(ZT_LOG_WARNING, "vivid filter not support. inChannel %d, nb_samples %d", channels, nb);
            queueOutput(frame);
            return 0;
        }
        if (rendererFailed) {
            // The scene of this stream cannot be rendered: its frames play as
            // they are rather than not at all.
            queueOutput(frame);
            return 0;
        }
        if (renderer == nullptr) {
            // Until static metadata arrives frames are dropped, but rendererFailed stays false so
            // a later frame can still create the renderer.
            if (record->hasStaticMetadata != 1) {
                VLOG(ZT_LOG_WARNING, "There is no streamrenderer!");
                return drop(frame, -1);
            }
            VLOG(ZT_LOG_DEBUG, "vivid need to create streamrenderer.");
            renderer = new avs3renderer::StreamRenderer();
            if (renderer->CreateRenderer(record, rate, nb) != 0) {
                VLOG(ZT_LOG_WARNING, "vivid createRenderer failed!");
                renderer->DestroyRenderer();
                delete renderer;
                renderer = nullptr;
                // This frame is dropped, the following ones pass through without another attempt
                // at creation.
                rendererFailed = true;
                return drop(frame, -1);
            }
        }
        // FFmpeg refuses frames whose format differs from the one the graph
        // was built for: a new format gets a new graph.
        if (graph == nullptr || srcCtx == nullptr || formatChanged(info, channels)) {
            freeGraph();
            // initAVFilter takes no arguments, so the format must be stored before it runs. The
            // next frame is compared with this stored format.
            takeFormat(info, channels);
            const int ret = initAVFilter();
            if (ret < 0) {
                VLOG(ZT_LOG_ERROR, "init AVFilter error %d\n", ret);
                return drop(frame, ret);
            }
        }
        if (srcCtx == nullptr || av == nullptr) {
            VLOG(ZT_LOG_ERROR, "mAbuffer_ctx is nullptr or avframe is nullptr");
            queueOutput(frame);
            return 0;
        }
        // On success the graph takes over the frame's references and resets av, which is why the
        // same av can receive the converted output below.
        int ret = av_buffersrc_add_frame(srcCtx, av);
        if (ret < 0) {
            VLOG(ZT_LOG_ERROR, "av_buffersrc_add_frame error %d\n", ret);
            return drop(frame, ret);
        }
        ret = av_buffersink_get_frame(sinkCtx, av);
        // Not an error: the graph wants more input and already holds these samples, so only the
        // emptied frame is deleted.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            delete frame;
            break;
        }
        if (ret < 0) return drop(frame, ret);
        // The converted frame's own count: nothing may read past what the
        // conversion produced.
        const int frames = av->nb_samples;
        if (renderer->PutInterleavedAudioBuffer(reinterpret_cast<const float*>(av->extended_data[0]), frames,
                                                channels) != 0) {
            VLOG(ZT_LOG_ERROR, "vividfilter put buffer failed!");
            return drop(frame, -1);
        }
        if (renderer->UpdateMetadata(record) != 0) return drop(frame, -1);
        // Two floats per sample: 1024 samples need 2048. Shrinking or repeating a size reuses the
        // existing memory.
        output.resize(2 * static_cast<size_t>(frames));
        if (renderer->GetBinauralInterleavedAudioBuffer(output.data(), frames) != 0) {
            VLOG(ZT_LOG_ERROR, "vividfilter get buffer failed!");
            return drop(frame, -1);
        }

        ++frameCounter;
        const int64_t now = zt_getsteady_ms();
        // The first rendered frame starts the interval; subtracting INT64_MIN from a positive time
        // would overflow.
        if (lastReport == INT64_MIN) lastReport = now;
        if (now - lastReport >= reportInterval) {
            VLOG(ZT_LOG_DEBUG, "Vivid Filter get %d frames per second", frameCounter);
            lastReport = now;
            frameCounter = 0;
        }

        // Stereo in place: the converted frame holds at least two channels of
        // interleaved float, so its buffer has room.
        if (av_frame_make_writable(av) < 0) return drop(frame, AVERROR(ENOMEM));
        std::memcpy(av->extended_data[0], output.data(),
                    static_cast<size_t>(getPCMDataLen(2, av->format, av->nb_samples)));
        av->channels = 2;
        av->channel_layout = static_cast<uint64_t>(zt_get_default_channel_layout(2));
        // Releases what a custom layout may have allocated before the default one overwrites it.
        // The old channel fields and the new layout are kept in agreement for readers of either.
        av_channel_layout_uninit(&av->ch_layout);
        av_channel_layout_default(&av->ch_layout, 2);
        info.channels = 2;
        info.channel_layout = av->channel_layout;
        info.format = av->format;
        queueOutput(frame);
    }
    // Reached when the input is empty, the output has enough waiting or the graph wants more
    // input. The pause keeps repeated calls from spinning; the early returns above skip it.
    if (active) zt_msleep(10);
    return 0;
}

}  // namespace Orvia
