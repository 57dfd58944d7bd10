// The FFmpeg decoder "vvc": a thin adapter that turns extradata (Annex B or a
// vvcC record) and packets (Annex B or length-prefixed NAL units) into Annex B
// byte streams for the decoder library, receives its pictures through an output
// callback that takes FFmpeg frame buffers, and copies the stream's properties
// into the codec context.
#include "vvc_plugin_decoder.h"

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

#include "kemvvc_decode_api.h"
#include "log.h"

namespace {

// Caps the thread count passed to the library. The option range already ends at 16, so the cap
// takes effect when a negative frame_threads selects the CPU count: 32 CPUs give 16 threads.
constexpr int kMaxThreads = 16;
constexpr int kPadding = 64;  // zero bytes after converted extradata

#define VVC_OPT_FLAGS (AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_VIDEO_PARAM)
// FFmpeg stores each option value as an int at the given offset of the private context, so these
// fields must keep that type. The entry with the null name ends the table.
const AVOption kOptions[] = {
    {"frame_threads", "number of frame-level threads ", offsetof(VvcPluginContext, frame_threads),
     AV_OPT_TYPE_INT, {.i64 = 4}, -1, 16, VVC_OPT_FLAGS, nullptr},
    {"extra_frames", "extra hold pictures in dpb ", offsetof(VvcPluginContext, extra_frames),
     AV_OPT_TYPE_INT, {.i64 = 3}, -1, 5, VVC_OPT_FLAGS, nullptr},
    {"out_bitdepth", "bitdepth of output frame ", offsetof(VvcPluginContext, out_bitdepth),
     AV_OPT_TYPE_INT, {.i64 = 0}, -1, 10, VVC_OPT_FLAGS, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef VVC_OPT_FLAGS

AVClass makeClass() {
    AVClass c{};
    c.class_name = "VVC decoder";
    c.item_name = av_default_item_name;
    c.option = kOptions;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}
// The decoder record takes only the address of this object, so the record can be built before this
// initialiser has run.
const AVClass kClass = makeClass();

// Bounded big-endian reads over a byte range: a read past the end yields 0 and
// leaves the position at the end.
struct ByteReader {
    // The reader only borrows the bytes; the caller keeps them alive while it reads.
    const uint8_t* p;
    int size;
    int pos = 0;
    int left() const { return size - pos; }
    unsigned u8() { return pos < size ? p[pos++] : (pos = size, 0u); }
    // The high byte is read in a statement of its own because the operands of | have no fixed
    // evaluation order. With only the byte 0x12 left, the result is 0x1200.
    unsigned u16() {
        const unsigned hi = u8();
        return (hi << 8) | u8();
    }
    // Comparing with left() before adding keeps pos from overflowing or passing the end: at
    // position 8 of 10, skipping 5 stops at 10. n must not be negative, or the position would move
    // backwards.
    void skip(int n) { pos = n >= left() ? size : pos + n; }
};

void vvc_plugin_log(int level, const char* format, va_list args) {
    av_vlog(nullptr, level, format, args);
}

// Parses the codec context's extradata when it is new (its address differs
// from the last one parsed successfully).
void vvc_plugin_extradata(AVCodecContext* avctx) {
    auto* c = static_cast<VvcPluginContext*>(avctx->priv_data);
    const uint8_t* extradata = avctx->extradata;
    const int size = avctx->extradata_size;
    // This runs at init and again before each packet, so unchanged extradata has to return early.
    // The remembered address is only compared, never read through.
    if (extradata == nullptr || size < 1 || extradata == c->lastExtradata) return;

    uint8_t* converted = nullptr;
    int convertedSize = 0;
    // Three zero bytes, or two zeros and a one, mark Annex B. Input under 4 bytes also counts as
    // Annex B, and testing the size first keeps the three index reads inside the buffer.
    const bool annexB = size < 4 || (extradata[0] == 0 && extradata[1] == 0 &&
                                     (extradata[2] == 0 || extradata[2] == 1));
    int lengthPrefixed = 0, lengthSize = 4;
    if (!annexB) {
        lengthPrefixed = 1;
        const int ret = vvc_extradata_to_annexb(avctx, extradata, size, &converted,
                                                &convertedSize, &lengthSize);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "vvc_extradata_to_annexb failed:%d\n", ret);
            return;
        }
    }
    // Stored before the library sees the parameter sets, so packets are converted with the right
    // length size even if the library rejects them. Annex B extradata resets the mode to 0 and 4.
    c->lengthPrefixed = lengthPrefixed;
    c->lengthSize = lengthSize;

    // Zeroed memory makes spsSeen read as 0 unless the library sets it.
    vvc_stream_info* info = static_cast<vvc_stream_info*>(av_mallocz(sizeof(vvc_stream_info)));
    if (info == nullptr) {
        av_free(converted);
        return;
    }
    info->data = converted != nullptr ? converted : const_cast<uint8_t*>(extradata);
    info->size = converted != nullptr ? convertedSize : size;
    const int ret = kemvvc_decode_api_extradata(c->handle, info);
    // From here on only the parsed fields of info are read, not info->data, so the converted bytes
    // can go. For Annex B input the pointer is null, which av_free accepts.
    av_free(converted);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "kemvvc_decode_api_extradata failed:%d\n", ret);
        av_free(info);
        return;
    }
    // Without an SPS the codec context keeps its values, and the extradata still counts as
    // handled.
    if (info->spsSeen == 1) {
        const vvc_sps_info& sps = info->sequence;
        const int depth = 8 + sps.sps_bitdepth_minus8;
        // Only 0 and 2 pass, that is 8 and 10 bits. The return skips the update of lastExtradata,
        // so the same extradata is tried again with the next packet.
        if (sps.sps_bitdepth_minus8 != 0 && sps.sps_bitdepth_minus8 != 2) {
            av_log(nullptr, AV_LOG_ERROR,
                   "The following bit-depths are currently specified: 8, 10bits, "
                   "sps_chroma_format_idc is %d, depth is %d\n",
                   sps.sps_chroma_format_idc, depth);
            av_free(info);
            return;
        }
        // This is the depth coded in the SPS; vvc_plugin_output sets pix_fmt again from the depth
        // actually output. The current format is the fallback for an unknown chroma format.
        avctx->pix_fmt = vvc_plugin_pixel_format(depth, sps.sps_chroma_format_idc, avctx->pix_fmt);
        // Takes the reorder count of the highest sublayer and limits the index to 6: a value of 2
        // picks entry 2, a value of 7 picks entry 6.
        const int top = sps.sps_max_sublayers_minus1 < 7 ? sps.sps_max_sublayers_minus1 : 6;
        avctx->has_b_frames = sps.dpb_max_num_reorder_pics[top];
        avctx->profile = sps.general_profile_idc;
        avctx->level = sps.general_level_idc;

        // FFmpeg reads 0/1 as an unknown ratio. It stays when the VUI carries no ratio, and an
        // unknown index writes the same value, so ff_set_sar gets a defined input on each path.
        AVRational sar = {0, 1};
        if (sps.sps_vui_parameters_present_flag && sps.vui_aspect_ratio_info_present_flag &&
            !vvc_plugin_sample_aspect_ratio(sps.vui_aspect_ratio_idc, sps.vui_sar_width,
                                            sps.vui_sar_height, &sar))
            av_log(avctx, AV_LOG_WARNING, "Unknown SAR index: %u.\n", sps.vui_aspect_ratio_idc);
        ff_set_sar(avctx, sar);

        if (sps.sps_vui_parameters_present_flag && sps.vui_colour_description_present_flag) {
            // The casts work because FFmpeg numbers these enums with the code points that the
            // stream carries.
            avctx->color_primaries = static_cast<AVColorPrimaries>(sps.vui_colour_primaries);
            avctx->color_trc = static_cast<AVColorTransferCharacteristic>(sps.vui_transfer_characteristics);
            avctx->colorspace = static_cast<AVColorSpace>(sps.vui_matrix_coeffs);
            avctx->color_range = sps.vui_full_range_flag ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        } else {
            // Resetting keeps colour values of earlier extradata from being applied to a stream
            // that describes none.
            avctx->color_primaries = AVCOL_PRI_UNSPECIFIED;
            avctx->color_trc = AVCOL_TRC_UNSPECIFIED;
            avctx->colorspace = AVCOL_SPC_UNSPECIFIED;
            avctx->color_range = AVCOL_RANGE_MPEG;
        }
        // Both terms must be non-zero, since either one can become a denominator of zero or a rate
        // of zero. A time scale of 60000 with 1001 units per tick gives 60000/1001 frames per
        // second; otherwise framerate is left alone.
        if (sps.sps_timing_hrd_params_present_flag && sps.num_units_in_tick != 0 &&
            sps.time_scale != 0)
            av_reduce(&avctx->framerate.num, &avctx->framerate.den, sps.time_scale,
                      sps.num_units_in_tick, 1 << 30);
    }
    // Reached only when the library took the data and any SPS had a supported depth; the failure
    // paths return earlier and so leave the extradata to be tried again.
    c->lastExtradata = extradata;
    av_free(info);
}

// The library calls this when it has a picture to deliver. The target frame and codec context come
// from the record, where vvc_plugin_decode put them for the current call; the buffer goes back to
// the library through the record's plane and stride fields.
int vvc_plugin_output(vvc_decode_frame* record) {
    auto* frame = static_cast<AVFrame*>(record->userFrame);
    auto* avctx = static_cast<AVCodecContext*>(record->userContext);
    if (frame == nullptr || avctx == nullptr) return AVERROR_INVALIDDATA;
    const AVPixelFormat format =
        vvc_plugin_pixel_format(record->outputBitDepth, record->chromaFormat, avctx->pix_fmt);
    // A depth outside 8 to 10 ends here, and so does an unknown chroma format while the context
    // has no pixel format yet.
    if (format == AV_PIX_FMT_NONE) {
        av_log(nullptr, AV_LOG_ERROR,
               "The following bit-depths are currently specified: 8, 9, 10 and 12 bits, "
               "chroma_format_idc is %d, depth is %d\n",
               record->chromaFormat, record->bitDepth);
        return AVERROR_UNKNOWN;
    }
    // The library promises a chroma format of 0..3; anything else cannot be
    // described and is no picture.
    if (record->chromaFormat < 0 || record->chromaFormat > 3) return AVERROR_INVALIDDATA;
    // Format and dimensions must be in the context before ff_get_buffer, which sizes the
    // allocation from them.
    avctx->pix_fmt = format;
    avctx->coded_width = record->codedWidth;
    avctx->coded_height = record->codedHeight;
    // At this point width[0] and height[0] still hold the display size; further down they are
    // overwritten with the coded size, so this read has to come first.
    avctx->width = record->width[0];
    avctx->height = record->height[0];
    if (frame->data[0] != nullptr) {
        // The frame already holds a picture delivered earlier in this call
        // (one decode call can finish several pictures): a copy into it
        // would lose that picture. This one waits for the next call.
        return AVERROR(EAGAIN);
    }
    const int ret = ff_get_buffer(avctx, frame, 0);
    if (ret < 0) return ret;
    // Set after ff_get_buffer, because that call fills in frame properties from the latest packet,
    // while a reordered picture can belong to an earlier one.
    frame->pts = record->pts;
    frame->pkt_dts = record->dts;
    // The range check on chromaFormat above keeps both indexes within 0 to 3. A coded width of
    // 1920 with a horizontal unit of 2 gives chroma planes 960 wide.
    const int ux = m_winUnitX[record->chromaFormat], uy = m_winUnitY[record->chromaFormat];
    record->width[0] = record->codedWidth;
    record->height[0] = record->codedHeight;
    for (int i = 1; i < 3; ++i) {
        record->width[i] = record->codedWidth / ux;
        record->height[i] = record->codedHeight / uy;
    }
    // For grey formats FFmpeg leaves planes 1 and 2 null with a stride of 0, and the library
    // receives them that way.
    for (int i = 0; i < 3; ++i) {
        record->stride[i] = frame->linesize[i];
        record->plane[i] = frame->data[i];
    }
    return 0;
}

int vvc_plugin_init(AVCodecContext* avctx) {
    auto* c = static_cast<VvcPluginContext*>(avctx->priv_data);
    vvc_decode_params params{};
    // A negative option means one thread per CPU, up to the cap: -1 on 8 CPUs gives 8. Zero is
    // passed on as it is.
    int threads = c->frame_threads < 0 ? av_cpu_count() : c->frame_threads;
    params.threads = threads > kMaxThreads ? kMaxThreads : threads;
    params.frameContexts = 1;
    params.extraPictures = c->extra_frames;
    params.outBitDepth = c->out_bitdepth;
    // Pictures are checked against the decoded picture hash SEI a stream
    // carries: one that does not match is logged (streams without the SEI
    // cost nothing).
    params.hashCheck = 1;
    params.extraSwitch = 0;
    params.use_mvpu = 0;
    params.enable_submodule_version_num = 0;
    params.scheduleMode = 3;
    params.logCallback = vvc_plugin_log;
    c->handle = nullptr;
    // The handle is null after a failure, which is how vvc_plugin_close knows that there is no
    // decoder to shut down.
    if (kemvvc_decode_api_init(&params, "", vvc_plugin_output, &c->handle) != 0) {
        c->handle = nullptr;
        return AVERROR_UNKNOWN;
    }
    // These defaults must be in place, and the handle must exist, before the extradata is parsed:
    // the parser compares with lastExtradata, overwrites the length fields and calls the library.
    // Its failures do not fail init, because the next decode call tries again.
    c->lengthPrefixed = 0;
    c->lengthSize = 4;
    c->lastExtradata = nullptr;
    vvc_plugin_extradata(avctx);
    return 0;
}

// Brings one packet into Annex B form if needed and hands it to the library; pictures arrive in
// frame through vvc_plugin_output. Returns the packet size on success or an FFmpeg error code.
int vvc_plugin_decode(AVCodecContext* avctx, AVFrame* frame, int* got_frame, AVPacket* pkt) {
    auto* c = static_cast<VvcPluginContext*>(avctx->priv_data);
    // Has to come before the packet is examined, since new extradata can change lengthPrefixed and
    // lengthSize.
    vvc_plugin_extradata(avctx);
    // The record lives on between calls, but frame and got_frame belong to this call, so the
    // pointers are renewed each time.
    c->frame.userContext = avctx;
    c->frame.userFrame = frame;
    c->frame.gotPicture = got_frame;

    uint8_t* data = pkt->data;
    int size = pkt->size;
    // A packet that opens with a four-byte start code goes through unconverted even in
    // length-prefixed mode. The size test comes first because the empty packets FFmpeg sends to
    // drain the decoder may have no data pointer.
    const bool startsAnnexB = size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
    if (c->lengthPrefixed == 1 && size > 0 && !startsAnnexB) {
        // Shorter lengths grow by the start codes: at most 3 bytes per unit.
        const int64_t units = size / c->lengthSize + 1;
        // An upper bound, since each unit takes at least lengthSize bytes. For 1000 bytes with
        // 2-byte lengths, units is 501 and need is 1000 + 501 * 2 = 2002. With 4-byte lengths a
        // start code replaces a length of equal size and nothing grows.
        const int64_t need = int64_t{size} + (c->lengthSize < 4 ? units * (4 - c->lengthSize) : 0);
        if (need > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return AVERROR_INVALIDDATA;
        // The scratch buffer is kept between packets and only ever grows. Capacity drops to 0
        // before the allocation, so a failure leaves pointer and capacity in agreement.
        if (need > c->annexbCapacity) {
            av_freep(&c->annexb);
            c->annexbCapacity = 0;
            c->annexb = static_cast<uint8_t*>(av_mallocz(need + AV_INPUT_BUFFER_PADDING_SIZE));
            if (c->annexb == nullptr) return AVERROR(ENOMEM);
            c->annexbCapacity = static_cast<int32_t>(need);
        }
        const int converted = vvc_framedata_toannexb(data, size, c->lengthSize, c->annexb);
        if (converted < 0) {
            av_log(nullptr, AV_LOG_ERROR, "vvc_framedata_toannexb failed:%d\n", converted);
            return AVERROR_INVALIDDATA;
        }
        data = c->annexb;
        size = converted;
    }
    c->frame.data = data;
    c->frame.size = size;
    c->frame.pts = pkt->pts;
    c->frame.dts = pkt->dts;
    // The first failure line the library logs on this thread is its reason,
    // said again in one line of the plug-in's own.
    vvc::FailureCapture capture;
    const int ret = kemvvc_decode_api_decode(c->handle, &c->frame);
    // FFmpeg counts consumed bytes of the original packet, so the converted size must not be
    // returned here.
    if (ret == 0) return pkt->size;
    if (ret < 0) av_log(nullptr, AV_LOG_ERROR, "kemvvc_decode_api_decode failed:%d\n", ret);
    const int code = vvc_plugin_error_code(ret);
    char reason[256];
    // The reason is written to a local buffer while capture, which supplies the first line, is
    // still in scope.
    vvc_plugin_failure_reason(capture.captured() ? capture.firstLine() : nullptr, ret, reason, sizeof(reason));
    av_log(nullptr, AV_LOG_ERROR, "[vvc] decoding failed: %s\n", reason);
    return code;
}

// Works after a failed init and when called twice: the handle is tested and then cleared, and
// av_freep nulls the scratch pointer.
int vvc_plugin_close(AVCodecContext* avctx) {
    auto* c = static_cast<VvcPluginContext*>(avctx->priv_data);
    if (c->handle != nullptr) {
        kemvvc_decode_api_flush(c->handle);
        kemvvc_decode_api_close(c->handle);
        c->handle = nullptr;
    }
    av_freep(&c->annexb);
    c->annexbCapacity = 0;
    return 0;
}

// Resets only the library's state. The length mode and remembered extradata stay, so decoding can
// go on with the next packet of the same stream.
void vvc_plugin_flush(AVCodecContext* avctx) {
    auto* c = static_cast<VvcPluginContext*>(avctx->priv_data);
    if (c->handle != nullptr) kemvvc_decode_api_flush(c->handle);
}

FFExternalDecoder makeRecord() {
    FFExternalDecoder d{};
    d.p.name = "vvc";
    d.p.long_name = nullptr;
    d.p.type = AVMEDIA_TYPE_VIDEO;
    d.p.id = AV_CODEC_ID_VVC;
    // DR1 matches the use of ff_get_buffer for output. DELAY makes FFmpeg send empty packets at
    // the end of the stream, so that pictures still held back come out.
    d.p.capabilities = AV_CODEC_CAP_DR1 | AV_CODEC_CAP_DELAY;
    d.p.priv_class = &kClass;
    // FFmpeg allocates the private context with this size and zeroes it, so annexb and its
    // capacity start empty although init does not set them.
    d.priv_data_size = sizeof(VvcPluginContext);
    d.init = vvc_plugin_init;
    d.decode = vvc_plugin_decode;
    d.close = vvc_plugin_close;
    d.flush = vvc_plugin_flush;
    // The host runs close after a failed init (init leaves nothing behind,
    // but the scratch buffer rule stays simple).
    d.caps_internal = FF_CODEC_CAP_INIT_CLEANUP;
    return d;
}

}  // namespace

const FFExternalDecoder* vvc_plugin_decoder_record() {
    // Built on the first call, which matters because the plug-in's static object asks for the
    // record while the library is still being loaded.
    static const FFExternalDecoder record = makeRecord();
    return &record;
}

// Returns 0 with a buffer that the caller must release with av_free, 1 with a null buffer if the
// record holds no units, or a negative FFmpeg code. A first byte of 0xff means 4-byte lengths and
// a profile section to read.
int vvc_extradata_to_annexb(void* logctx, const uint8_t* in, int size, uint8_t** out,
                            int* outSize, int* lengthSize) {
    *out = nullptr;
    *outSize = 0;
    ByteReader r{in, size};
    const unsigned first = r.u8();
    // LengthSizeMinusOne sits in bits 1..2 of the first byte; 3-byte lengths
    // do not exist in the format and are read as 4.
    const int lengthSizeMinusOne = static_cast<int>((first >> 1) & 3);
    *lengthSize = lengthSizeMinusOne == 0 ? 1 : lengthSizeMinusOne == 1 ? 2 : 4;
    if (first & 1) {
        const unsigned v = r.u16();
        // The 16 bits split into 9, 3, 2 and 2: 0x0011 gives ols_idx 0, one sublayer, constant
        // frame rate 0 and chroma format 1. Most of this section is only logged, but it must be
        // read to reach the arrays.
        const unsigned olsIdx = v >> 7, numSublayers = (v >> 4) & 7;
        const unsigned constantFrameRate = (v >> 2) & 3, chromaFormatIdc = v & 3;
        const unsigned bitDepthMinus8 = r.u8() >> 5;
        av_log(logctx, AV_LOG_DEBUG, "bit_depth_minus8 %d chroma_format_idc %d\n",
               static_cast<int>(bitDepthMinus8), static_cast<int>(chromaFormatIdc));
        av_log(logctx, AV_LOG_DEBUG, "constant_frame_rate %d, ols_idx %d\n",
               static_cast<int>(constantFrameRate), static_cast<int>(olsIdx));
        unsigned numBytesConstraintInfo = 0;
        if (size >= 5) numBytesConstraintInfo = r.u8() & 0x3f;
        const unsigned profileTier = r.u8();
        const unsigned level = r.u8();
        av_log(logctx, AV_LOG_DEBUG,
               "general_profile_idc %d, general_tier_flag %d, general_level_idc %d, num_sublayers %d "
               "num_bytes_constraint_info %d\n",
               static_cast<int>(profileTier >> 1), static_cast<int>(profileTier & 1),
               static_cast<int>(level), static_cast<int>(numSublayers),
               static_cast<int>(numBytesConstraintInfo));
        const unsigned flags = r.u8();
        av_log(logctx, AV_LOG_DEBUG,
               "ptl_multi_layer_enabled_flag %d, ptl_frame_only_constraint_flag %d\n",
               static_cast<int>((flags >> 6) & 1), static_cast<int>(flags >> 7));
        // The byte holding the two flags also carries the first constraint bits, so one byte fewer
        // remains: a count of 12 skips 11.
        if (numBytesConstraintInfo > 1) r.skip(static_cast<int>(numBytesConstraintInfo) - 1);
        if (numSublayers > 1) {
            const unsigned present = r.u8();
            // Flags run from the top bit, and each set flag stands for one level byte. Three
            // sublayers with 0xC0 test 0x80 and 0x40 and skip two bytes.
            for (unsigned i = 0; i + 1 < numSublayers; ++i)
                if (present & (0x80u >> i)) r.skip(1);
        }
        const unsigned subProfiles = r.u8();
        r.skip(static_cast<int>(subProfiles) * 4);
        const unsigned maxWidth = r.u16(), maxHeight = r.u16(), avgFrameRate = r.u16();
        av_log(logctx, AV_LOG_DEBUG, "max_picture_width %d, max_picture_height %d, avg_frame_rate %d\n",
               static_cast<int>(maxWidth), static_cast<int>(maxHeight), static_cast<int>(avgFrameRate));
    }
    const unsigned arrays = r.u8();
    uint8_t* buffer = nullptr;
    int64_t length = 0;
    for (unsigned a = 0; a < arrays; ++a) {
        const unsigned type = r.u8() & 0x1f;
        // Types 12 and 13 have no count field in the record and stand for a single unit; reading a
        // count would shift everything after them.
        const unsigned count = (type == 12 || type == 13) ? 1 : r.u16();
        av_log(logctx, AV_LOG_DEBUG, "nalu_type %d cnt %d\n", static_cast<int>(type),
               static_cast<int>(count));
        // Past the end of the record the reader yields type 0, which is refused here, so an array
        // count larger than the data ends in an error.
        if (!((type >= 12 && type <= 16) || type == 23 || type == 24)) {
            av_log(logctx, AV_LOG_ERROR, "Invalid NAL unit type in extradata: %d\n",
                   static_cast<int>(type));
            av_free(buffer);
            return AVERROR_INVALIDDATA;
        }
        for (unsigned u = 0; u < count; ++u) {
            const int unitLength = static_cast<int>(r.u16());
            // Computed in 64 bits so the limit test itself cannot overflow. The padding is
            // included for each unit but not in length, so the next unit overwrites it and only
            // the last padding remains.
            const int64_t grown = length + unitLength + 4 + kPadding;
            if (grown > INT_MAX) {
                av_free(buffer);
                return AVERROR_INVALIDDATA;
            }
            // The result goes into a separate pointer because a failed av_realloc leaves the old
            // block allocated, and it still has to be freed.
            auto* bigger = static_cast<uint8_t*>(av_realloc(buffer, static_cast<size_t>(grown)));
            if (bigger == nullptr) {
                av_free(buffer);
                return AVERROR(ENOMEM);
            }
            buffer = bigger;
            static const uint8_t kStartCode[4] = {0, 0, 0, 1};
            std::memcpy(buffer + length, kStartCode, 4);
            // A unit that claims 10 bytes with 6 left copies 6 and gets 4 zeros.
            const int copy = unitLength < r.left() ? unitLength : r.left();
            std::memcpy(buffer + length + 4, in + r.pos, static_cast<size_t>(copy));
            // Units cut short by the end of the record are padded with zeros.
            if (copy < unitLength) std::memset(buffer + length + 4 + copy, 0, static_cast<size_t>(unitLength - copy));
            r.skip(unitLength);
            length += unitLength + 4;
            std::memset(buffer + length, 0, kPadding);
        }
    }
    if (length == 0) {
        av_log(logctx, AV_LOG_WARNING, "No parameter sets in the extradata\n");
        av_free(buffer);
        return 1;
    }
    *out = buffer;
    *outSize = static_cast<int>(length);
    return 0;
}

// Replaces each length with a four-byte start code: 00 02 AA BB with 2-byte lengths becomes 00 00
// 00 01 AA BB. There is no capacity check, so the caller must size out for the growth, and the
// buffers must not overlap. lengthSize must be at least 1, or the loop would not advance.
int vvc_framedata_toannexb(const uint8_t* in, int size, int lengthSize, uint8_t* out) {
    int pos = 0, written = 0;
    while (size - pos >= lengthSize) {
        uint32_t length = 0;
        for (int i = 0; i < lengthSize; ++i) length = (length << 8) | in[pos + i];
        if (lengthSize == 4 && (length & 0x80000000u)) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid NALU length: %d\n", static_cast<int>(length));
            return AVERROR_INVALIDDATA;
        }
        // The 64-bit comparison cannot wrap, and passing it means the length fits the int casts
        // below. With 10 bytes and a 4-byte length at position 0, the largest unit accepted is 6
        // bytes.
        if (int64_t{length} > int64_t{size} - pos - lengthSize) {
            av_log(nullptr, AV_LOG_ERROR, "NALU size exceeds available data\n");
            return AVERROR_INVALIDDATA;
        }
        out[written] = 0;
        out[written + 1] = 0;
        out[written + 2] = 0;
        out[written + 3] = 1;
        std::memcpy(out + written + 4, in + pos + lengthSize, length);
        written += 4 + static_cast<int>(length);
        pos += lengthSize + static_cast<int>(length);
    }
    // Fewer than lengthSize bytes are left, so at most 3. They are copied without a start code and
    // thus follow directly on the last unit.
    if (pos < size) {
        av_log(nullptr, AV_LOG_WARNING, "Trailing data after NALU processing: %d bytes\n", size - pos);
        std::memcpy(out + written, in + pos, static_cast<size_t>(size - pos));
        written += size - pos;
    }
    return written;
}

int vvc_plugin_error_code(int status) {
    switch (status) {
        case 0: return 0;
        // Stream syntax the decoder cannot take: a value out of its range, a
        // read past the unit's end, any other parse or decode failure (the
        // output stage's "no picture could be output" included).
        case -1:
        case -5:
        case -26: return AVERROR_INVALIDDATA;
        // A feature of the stream this decoder does not implement.
        case -19: return AVERROR_PATCHWELCOME;
        // A null handle or record.
        case -3: return AVERROR(EINVAL);
        // AVERROR(EAGAIN) from vvc_plugin_output, if the library hands it back, takes this way and
        // stays unchanged.
        default: break;
    }
    // Positive results come only from calls on a handle that is not there;
    // other negative ones are FFmpeg codes from the output road.
    return status > 0 ? AVERROR(EINVAL) : status;
}

void vvc_plugin_failure_reason(const char* traceLine, int status, char* out, size_t size) {
    char function[64] = {};
    int line = 0, traced = 0;
    if (traceLine != nullptr &&
        std::sscanf(traceLine, "[kemvvc] function is %63[^,], line is %d, status is %d", function, &line,
                    &traced) == 3) {
        std::snprintf(out, size, "%s failed with status %d (line %d), call status %d", function, traced, line,
                      status);
        return;
    }
    // A line in another form is quoted whole; snprintf cuts it to the buffer size.
    if (traceLine != nullptr) {
        std::snprintf(out, size, "%s (call status %d)", traceLine, status);
        return;
    }
    std::snprintf(out, size, "the decoder library returned status %d", status);
}

// The row is the depth minus 8 and the column the chroma format, so 10 bits with format 1 gives
// YUV420P10LE. The depth is tested first: a bad depth yields NONE even if the chroma format is
// also out of range.
AVPixelFormat vvc_plugin_pixel_format(int bitDepth, int chromaFormat, AVPixelFormat current) {
    static const AVPixelFormat kFormats[3][4] = {
        {AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P},
        {AV_PIX_FMT_GRAY16LE, AV_PIX_FMT_YUV420P9LE, AV_PIX_FMT_YUV422P9LE, AV_PIX_FMT_YUV444P9LE},
        {AV_PIX_FMT_GRAY16LE, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE},
    };
    if (bitDepth < 8 || bitDepth > 10) return AV_PIX_FMT_NONE;
    if (chromaFormat < 0 || chromaFormat > 3) return current;
    return kFormats[bitDepth - 8][chromaFormat];
}

bool vvc_plugin_sample_aspect_ratio(int idc, int sarWidth, int sarHeight, AVRational* sar) {
    static const AVRational kTable[17] = {
        {0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
        {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
    };
    // Index 0 counts as known and gives 0/1, so a stream that leaves its ratio unspecified causes
    // no warning. Indexes 17 to 254 fall through to false.
    if (idc >= 0 && idc <= 16) {
        *sar = kTable[idc];
        return true;
    }
    // Index 255 means that the stream carries the ratio itself as width and height.
    if (idc == 255) {
        *sar = AVRational{sarWidth, sarHeight};
        return true;
    }
    *sar = AVRational{0, 1};
    return false;
}
