/*
 * Turns an image file into tightly packed 8-bit RGBA with FFmpeg. The path is checked and opened
 * as a media container, packets are fed to a decoder until it yields one frame, and that frame
 * goes through swscale at its own size, so just the pixel format changes. Each FFmpeg object is
 * held by a smart pointer, so an early return releases what was made so far. Every failure puts
 * one line in the error text.
 */
#include "picture_reader.h"

#include <sys/stat.h>

#include <memory>

#include <orvia_platform/decoder_driver.h>

#include "av_deleters.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace orvia_host {
namespace {

// Pictures beyond this size are refused rather than allocated.
constexpr int kMaxSide = 16384;

struct ScalerDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// The old full-range YUV formats JPEG decoders report, as their plain twins
// with the range flagged; swscale warns about the old names.
AVPixelFormat plainFormat(AVPixelFormat format, bool* fullRange) {
    // The flag is raised for the listed formats and otherwise left alone, so a range already found
    // in the frame's own data survives the default case.
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: *fullRange = true; return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: *fullRange = true; return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: *fullRange = true; return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: *fullRange = true; return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: *fullRange = true; return AV_PIX_FMT_YUV411P;
        default: return format;
    }
}

// Decodes the first picture of the best video stream.
Frame decodeFirst(AVFormatContext* input, const std::string& path, std::string* error) {
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || codec == nullptr) {
        *error = path + " holds no picture FFmpeg can decode";
        return nullptr;
    }
    std::unique_ptr<AVCodecContext, ContextDeleter> decoder(avcodec_alloc_context3(codec));
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    if (!decoder || !packet || !frame) {
        *error = "out of memory";
        return nullptr;
    }
    int ret = avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar);
    if (ret >= 0) ret = avcodec_open2(decoder.get(), codec, nullptr);
    if (ret < 0) {
        *error = "cannot decode " + path + ": " + tornel::errorText(ret);
        return nullptr;
    }
    // Each round asks for a frame first and reads another packet only when the decoder wants
    // input. Output is therefore always collected before the next packet is sent, and the decoder
    // has no reason to turn the packet away.
    bool draining = false;
    for (;;) {
        ret = avcodec_receive_frame(decoder.get(), frame.get());
        if (ret >= 0) return frame;
        // While input remains, EAGAIN means "send more". Any other code, or still no frame once
        // draining, ends the search.
        if (ret != AVERROR(EAGAIN) || draining) break;
        ret = av_read_frame(input, packet.get());
        if (ret < 0) {
            // A null packet tells the decoder that no more input comes, so it releases frames it
            // was holding back. A file with a single picture may yield it only at this point. A
            // read error is handled like the end of the file: what was already sent can still give
            // a picture.
            draining = true;
            avcodec_send_packet(decoder.get(), nullptr);
            continue;
        }
        // Packets of other streams are dropped, and ret then still holds the successful read. The
        // unref is needed in both cases, since the same packet object is filled again in the next
        // round.
        if (packet->stream_index == stream) ret = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (ret < 0) break;
    }
    *error = path + " is not a picture FFmpeg can decode" +
             (ret < 0 && ret != AVERROR_EOF && ret != AVERROR(EAGAIN) ? ": " + tornel::errorText(ret)
                                                                        : std::string());
    return nullptr;
}

}  // namespace

bool readPicture(const std::string& path, orvia_testcard::RgbaImage* image, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = "no such picture: " + path;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + " is not a file";
        return false;
    }
    // avformat_open_input frees its context and nulls the pointer on failure, so ownership passes
    // to the smart pointer only after it succeeds.
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (ret < 0) {
        *error = path + " is not a picture FFmpeg can read: " + tornel::errorText(ret);
        return false;
    }
    std::unique_ptr<AVFormatContext, InputDeleter> input(raw);
    if ((ret = avformat_find_stream_info(raw, nullptr)) < 0) {
        *error = path + " is not a picture FFmpeg can read: " + tornel::errorText(ret);
        return false;
    }
    Frame frame = decodeFirst(raw, path, error);
    if (!frame) return false;
    const int width = frame->width, height = frame->height;
    // The limit bounds the allocation below: 16384 x 16384 x 4 bytes is 1 GiB, and a row of 65536
    // bytes fits the int stride.
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        *error = path + " has an unusable size " + std::to_string(width) + "x" + std::to_string(height);
        return false;
    }

    // Full range can be stated in two ways, by the frame's colour range or by its pixel format;
    // either one is enough.
    bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = plainFormat(static_cast<AVPixelFormat>(frame->format), &fullRange);
    // Source and target sizes are equal, so nothing is resized. The flags ask for accurate
    // rounding and for chroma interpolated to full horizontal resolution.
    std::unique_ptr<SwsContext, ScalerDeleter> scaler(
        sws_getContext(width, height, format, width, height, AV_PIX_FMT_RGBA,
                       SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    if (scaler && fullRange) {
        // JPEG pictures use the full 0-255 range for luma and chroma.
        int* inverse = nullptr;
        int* table = nullptr;
        int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        // The current settings are read first so that all but the source range can be handed back
        // unchanged. Without the 1, luma would be taken as 16-235 and stretched: a dark grey of 16
        // would come out as black.
        if (sws_getColorspaceDetails(scaler.get(), &inverse, &srcRange, &table, &dstRange, &brightness,
                                     &contrast, &saturation) >= 0)
            sws_setColorspaceDetails(scaler.get(), inverse, 1, table, dstRange, brightness, contrast,
                                     saturation);
    }
    if (!scaler) {
        *error = "cannot convert the pixels of " + path + " to RGBA";
        return false;
    }
    image->width = width;
    image->height = height;
    image->rgba.assign(static_cast<size_t>(width) * height * 4, 0);
    // RGBA is one packed plane, so the other three entries stay empty. Rows follow each other
    // without padding: a picture 100 wide has a stride of 400 bytes.
    uint8_t* planes[4] = {image->rgba.data(), nullptr, nullptr, nullptr};
    int strides[4] = {width * 4, 0, 0, 0};
    // sws_scale returns the number of rows it wrote; fewer than the height counts as failure. The
    // caller's image has been resized by then, so its contents mean nothing after a false result.
    if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, planes, strides) != height) {
        *error = "cannot convert the pixels of " + path + " to RGBA";
        return false;
    }
    return true;
}

}  // namespace orvia_host
