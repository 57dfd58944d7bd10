/*
 * Encodes one RGBA picture into a single PNG packet in memory with libavcodec, then writes that
 * packet to disk. The file is opened only after encoding has succeeded, so an encoder failure
 * leaves an existing file at the path untouched. FFmpeg objects and the file are held by
 * unique_ptr, which lets each early return release what was acquired so far.
 */
#include "orvia_testcard/png_writer.h"

#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace orvia_testcard {
namespace {

struct ContextDeleter {
    // FFmpeg's free functions take the address of the pointer and null it; here that is the local
    // parameter, as unique_ptr has already given the object up.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

std::string ffmpegError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

bool writePng(const std::string& path, const RgbaImage& image, std::string* error) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
        *error = "no picture to write";
        return false;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) {
        *error = "this FFmpeg has no PNG encoder";
        return false;
    }
    std::unique_ptr<AVCodecContext, ContextDeleter> encoder(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!encoder || !frame || !packet) {
        *error = "out of memory";
        return false;
    }
    // Size, pixel format and time base have to be set before avcodec_open2, which checks them.
    encoder->width = image.width;
    encoder->height = image.height;
    encoder->pix_fmt = AV_PIX_FMT_RGBA;
    encoder->time_base = {1, 1};
    int ret = avcodec_open2(encoder.get(), codec, nullptr);
    if (ret < 0) {
        *error = "cannot start the PNG encoder: " + ffmpegError(ret);
        return false;
    }
    // The encoder only reads the frame: point it at the picture's rows.
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = image.width;
    frame->height = image.height;
    frame->data[0] = const_cast<uint8_t*>(image.rgba.data());
    frame->linesize[0] = image.width * 4;
    // The packet is requested right after the only frame, without a flush, so an encoder that held
    // the frame back would count as a failure.
    if ((ret = avcodec_send_frame(encoder.get(), frame.get())) < 0 ||
        (ret = avcodec_receive_packet(encoder.get(), packet.get())) < 0) {
        *error = "PNG encoding failed: " + ffmpegError(ret);
        return false;
    }

    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        *error = "cannot create " + path;
        return false;
    }
    const bool written =
        std::fwrite(packet->data, 1, static_cast<size_t>(packet->size), file.get()) ==
        static_cast<size_t>(packet->size);
    // Buffered bytes may reach the disk only in fclose, so its result counts too. release()
    // prevents a second close by the deleter; after a short write it is not reached and the
    // deleter closes the file.
    if (!written || std::fclose(file.release()) != 0) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace orvia_testcard
