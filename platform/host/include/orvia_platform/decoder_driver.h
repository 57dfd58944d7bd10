// Host side of the FFmpeg substitute: lookup of registered external decoders
// and a driver that runs one on a real AVCodecContext.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include <orvia_host/tornelffmpeg.h>

namespace tornel {

// Registered decoders in registration order, and lookup (null when none).
std::vector<const FFExternalDecoder*> externalDecoders();
const FFExternalDecoder* findExternalDecoder(const std::string& name);
const FFExternalDecoder* findExternalDecoder(AVCodecID id);

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using FrameSink = std::function<int(FramePtr)>;

// One open decoder: private data allocated with its AVClass first, option
// defaults applied, then the caller's options, then init. Destruction runs
// close and frees everything.
class DecoderSession {
public:
    // `par` (optional) fills the context's stream parameters and extradata.
    // `options` are AVOptions of the decoder's private class; an option that
    // does not exist or is out of range fails the open. On failure returns a
    // negative AVERROR and writes a message into *error.
    static int open(const FFExternalDecoder* decoder, const AVCodecParameters* par,
                    const AVDictionary* options, std::unique_ptr<DecoderSession>* session,
                    std::string* error);
    ~DecoderSession();

    DecoderSession(const DecoderSession&) = delete;
    DecoderSession& operator=(const DecoderSession&) = delete;

    AVCodecContext* context() const { return ctx_; }
    const FFExternalDecoder* decoder() const { return decoder_; }

    // Runs the decode callback over one packet (video: one call per packet;
    // audio: until the packet is used up) and hands every finished frame to
    // `sink`. A negative result of the callback or of the sink is returned.
    int decode(AVPacket* packet, const FrameSink& sink);
    // For decoders with AV_CODEC_CAP_DELAY: feeds empty packets until no
    // frame comes out.
    int drain(const FrameSink& sink);
    // The decoder's flush callback (e.g. on a seek).
    void flush();

private:
    DecoderSession() = default;
    int callDecode(AVPacket* packet, const FrameSink& sink, int* consumed, bool* got);

    const FFExternalDecoder* decoder_ = nullptr;
    AVCodecContext* ctx_ = nullptr;
    bool initialised_ = false;
};

// A readable name of an AVERROR.
std::string errorText(int error);

}  // namespace tornel
