#include "raw_output.h"

#include <cerrno>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

namespace orvia_host {

RawOutput::~RawOutput() {
    if (file_ != nullptr) std::fclose(file_);
    av_freep(&md5_);
}

bool RawOutput::open(const std::string& path, std::string* error, bool hash) {
    if (!hash) return true;  // counting only
    md5_ = av_md5_alloc();
    if (md5_ == nullptr) {
        *error = "out of memory";
        return false;
    }
    av_md5_init(md5_);
    if (path.empty()) return true;  // the MD5 only
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    return true;
}

bool RawOutput::write(const uint8_t* data, size_t size, std::string* error) {
    if (size == 0) return true;
    if (md5_ != nullptr) av_md5_update(md5_, data, size);
    bytes_ += static_cast<int64_t>(size);
    if (file_ != nullptr && std::fwrite(data, 1, size, file_) != size) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool RawOutput::writeVideo(const AVFrame* frame, std::string* error) {
    auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) {
        *error = "cannot write frames of pixel format " + std::to_string(frame->format);
        return false;
    }
    const int planes = av_pix_fmt_count_planes(format);
    for (int p = 0; p < planes; ++p) {
        int rowBytes = av_image_get_linesize(format, frame->width, p);
        int rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h)
                                      : frame->height;
        if (rowBytes < 0 || frame->data[p] == nullptr) {
            *error = "frame without plane " + std::to_string(p);
            return false;
        }
        for (int y = 0; y < rows; ++y)
            if (!write(frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p],
                       static_cast<size_t>(rowBytes), error))
                return false;
    }
    ++frames_;
    return true;
}

bool RawOutput::writeAudio(const AVFrame* frame, std::string* error) {
    auto format = static_cast<AVSampleFormat>(frame->format);
    const int bps = av_get_bytes_per_sample(format);
    const int channels = frame->ch_layout.nb_channels;
    if (bps <= 0 || channels <= 0 || frame->nb_samples < 0) {
        *error = "cannot write audio of sample format " + std::to_string(frame->format);
        return false;
    }
    const size_t total = static_cast<size_t>(frame->nb_samples) * channels * bps;
    if (!av_sample_fmt_is_planar(format)) {
        if (!write(frame->extended_data[0], total, error)) return false;
    } else {
        buffer_.resize(total);
        uint8_t* out = reinterpret_cast<uint8_t*>(buffer_.data());
        for (int s = 0; s < frame->nb_samples; ++s)
            for (int c = 0; c < channels; ++c) {
                std::memcpy(out, frame->extended_data[c] + static_cast<size_t>(s) * bps, bps);
                out += bps;
            }
        if (!write(reinterpret_cast<const uint8_t*>(buffer_.data()), total, error)) return false;
    }
    ++frames_;
    return true;
}

bool RawOutput::close(std::string* error) {
    if (file_ == nullptr) return true;
    int failed = std::ferror(file_);
    if (std::fclose(file_) != 0) failed = 1;
    file_ = nullptr;
    if (failed) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string RawOutput::md5Hex() {
    if (md5_ == nullptr) return {};
    uint8_t digest[16];
    av_md5_final(md5_, digest);
    av_md5_init(md5_);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

}  // namespace orvia_host
