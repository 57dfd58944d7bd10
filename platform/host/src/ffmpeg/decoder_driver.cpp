// The driver that opens a registered external decoder on a real
// AVCodecContext and runs its callbacks on real packets, the way the host's
// FFmpeg build runs them.
#include <orvia_platform/decoder_driver.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace tornel {
namespace {

// A decoder that keeps answering "frame ready" to empty packets would hang the
// drain; no real stream holds this many delayed frames.
constexpr int kMaxDrainFrames = 1 << 16;

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct DictDeleter {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

}  // namespace

// Builds the session in a local owner and hands it over only at the end. An early return destroys
// that owner, whose destructor frees whatever was allocated so far, and leaves *session untouched.
// The caller's options are copied, never changed.
int DecoderSession::open(const FFExternalDecoder* decoder, const AVCodecParameters* par,
                         const AVDictionary* options, std::unique_ptr<DecoderSession>* session,
                         std::string* error) {
    // Gives the error paths a string to write to when the caller passed none.
    std::string scratch;
    std::string& err = error != nullptr ? *error : scratch;
    if (decoder == nullptr || session == nullptr) {
        err = "no decoder";
        return AVERROR(EINVAL);
    }
    std::unique_ptr<DecoderSession> s(new DecoderSession);
    s->decoder_ = decoder;
    s->ctx_ = avcodec_alloc_context3(nullptr);
    if (s->ctx_ == nullptr) {
        err = "cannot allocate a codec context";
        return AVERROR(ENOMEM);
    }
    AVCodecContext* ctx = s->ctx_;
    if (par != nullptr) {
        int ret = avcodec_parameters_to_context(ctx, par);
        if (ret < 0) {
            err = "cannot copy the stream parameters: " + errorText(ret);
            return ret;
        }
    }
    // Set after the stream parameters are copied, because that copy writes codec_type and codec_id
    // too; the decoder's own values must win.
    ctx->codec = &decoder->p;
    ctx->codec_type = decoder->p.type;
    ctx->codec_id = decoder->p.id;

    if (decoder->priv_data_size > 0) {
        ctx->priv_data = av_mallocz(static_cast<size_t>(decoder->priv_data_size));
        if (ctx->priv_data == nullptr) {
            err = "cannot allocate the decoder's private data";
            return AVERROR(ENOMEM);
        }
        // The option functions find the class through a pointer at the very start of the private
        // data, so it has to be stored before the defaults are set.
        if (decoder->p.priv_class != nullptr) {
            *static_cast<const AVClass**>(ctx->priv_data) = decoder->p.priv_class;
            av_opt_set_defaults(ctx->priv_data);
        }
    }

    AVDictionary* rest = nullptr;
    av_dict_copy(&rest, options, 0);
    std::unique_ptr<AVDictionary, DictDeleter> restOwner(rest);
    if (rest != nullptr && decoder->p.priv_class != nullptr && ctx->priv_data != nullptr) {
        // Sets each option; unknown ones stay in `rest`, a bad value fails.
        const AVDictionaryEntry* e = nullptr;
        // Unknown options are gathered in a second dictionary so that the one being walked does
        // not change under the iteration.
        AVDictionary* unknown = nullptr;
        while ((e = av_dict_get(rest, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            int ret = av_opt_set(ctx->priv_data, e->key, e->value, 0);
            if (ret == AVERROR_OPTION_NOT_FOUND) {
                av_dict_set(&unknown, e->key, e->value, 0);
            } else if (ret < 0) {
                av_dict_free(&unknown);
                err = std::string("option ") + e->key + "=" + e->value + ": " +
                      (ret == AVERROR(ERANGE) ? "value out of range" : errorText(ret));
                return ret;
            }
        }
        // The reset frees the old dictionary, so rest has to be pointed at the new one before it
        // is read again.
        restOwner.reset(unknown);
        rest = unknown;
    }
    // A leftover option fails the open, and only one is named in the message. A decoder without an
    // option class skips the loop above, so for it any option at all ends here.
    if (rest != nullptr && av_dict_count(rest) > 0) {
        const AVDictionaryEntry* e = av_dict_get(rest, "", nullptr, AV_DICT_IGNORE_SUFFIX);
        err = std::string("decoder ") + decoder->p.name + " has no option '" + e->key + "'";
        return AVERROR_OPTION_NOT_FOUND;
    }

    if (decoder->init != nullptr) {
        int ret = decoder->init(ctx);
        if (ret < 0) {
            // After a failed init the destructor calls close only if the decoder declares that its
            // close copes with a partly finished init.
            s->initialised_ = (decoder->caps_internal & FF_CODEC_CAP_INIT_CLEANUP) != 0;
            err = std::string("decoder ") + decoder->p.name + " failed to initialise: " +
                  errorText(ret);
            return ret;
        }
    }
    // Also reached by a decoder without an init callback, so its close still runs.
    s->initialised_ = true;
    *session = std::move(s);
    return 0;
}

// The order matters: close may still use the private data, and av_opt_free releases option values
// held inside that block, so both come before the block itself is freed.
DecoderSession::~DecoderSession() {
    if (ctx_ == nullptr) return;
    if (initialised_ && decoder_->close != nullptr) decoder_->close(ctx_);
    if (ctx_->priv_data != nullptr && decoder_->p.priv_class != nullptr) av_opt_free(ctx_->priv_data);
    av_freep(&ctx_->priv_data);
    // libavcodec must never treat our record as one of its own codecs.
    ctx_->codec = nullptr;
    avcodec_free_context(&ctx_);
}

// Runs the decode callback once with a fresh frame and passes any finished frame, with its
// ownership, to the sink. A negative result from the decoder or the sink is returned as it is;
// success is 0, with the byte count going to *consumed instead. *consumed is left unwritten when
// the decoder fails.
int DecoderSession::callDecode(AVPacket* packet, const FrameSink& sink, int* consumed,
                               bool* got) {
    FramePtr frame(av_frame_alloc());
    if (!frame) return AVERROR(ENOMEM);
    int gotFrame = 0;
    int ret = decoder_->decode(ctx_, frame.get(), &gotFrame, packet);
    *got = ret >= 0 && gotFrame != 0;
    if (ret < 0) return ret;
    *consumed = ret;
    if (*got) {
        int sinkRet = sink(std::move(frame));
        if (sinkRet < 0) return sinkRet;
    }
    return 0;
}

int DecoderSession::decode(AVPacket* packet, const FrameSink& sink) {
    if (packet == nullptr || packet->size <= 0) return drain(sink);
    // Decoders may rewrite the packet in place (e.g. length prefixes into
    // start codes).
    int ret = av_packet_make_writable(packet);
    if (ret < 0) return ret;
    int consumed = 0;
    bool got = false;
    // For non-audio types one call takes the whole packet, and the byte count is ignored.
    if (decoder_->p.type != AVMEDIA_TYPE_AUDIO) return callDecode(packet, sink, &consumed, &got);

    // Audio packets may hold several frames: call again on the rest.
    PacketPtr view(av_packet_alloc());
    if (!view) return AVERROR(ENOMEM);
    // The view has its own data pointer and size, so stepping through it leaves the caller's
    // packet at full length.
    ret = av_packet_ref(view.get(), packet);
    if (ret < 0) return ret;
    // A 300-byte packet whose decoder takes 100 bytes per call gives three calls, with 300, 200
    // and 100 bytes left.
    while (view->size > 0) {
        ret = callDecode(view.get(), sink, &consumed, &got);
        if (ret < 0) return ret;
        if (consumed <= 0) break;  // the decoder took nothing: do not spin
        // Keeps the size from going negative: with 100 bytes left and 120 reported, the step
        // becomes 100 and the loop ends.
        if (consumed > view->size) consumed = view->size;
        view->data += consumed;
        view->size -= consumed;
        // The packet's timestamp belongs to its start, so calls on the rest carry none instead of
        // repeating it.
        view->pts = view->dts = AV_NOPTS_VALUE;
    }
    return 0;
}

// Sends empty packets until a call yields no frame. A decoder that does not declare delayed output
// is not called at all. Reaching the limit of 65536 frames is reported as an error, though the
// sink has already received those frames.
int DecoderSession::drain(const FrameSink& sink) {
    if ((decoder_->p.capabilities & AV_CODEC_CAP_DELAY) == 0) return 0;
    PacketPtr empty(av_packet_alloc());
    if (!empty) return AVERROR(ENOMEM);
    for (int i = 0; i < kMaxDrainFrames; ++i) {
        int consumed = 0;
        bool got = false;
        int ret = callDecode(empty.get(), sink, &consumed, &got);
        if (ret < 0) return ret;
        if (!got) return 0;
    }
    av_log(ctx_, AV_LOG_ERROR, "decoder %s never finished draining\n", decoder_->p.name);
    return AVERROR_BUG;
}

void DecoderSession::flush() {
    if (decoder_->flush != nullptr) decoder_->flush(ctx_);
}

}  // namespace tornel
