/*
 * Writes decoded frames as bare bytes to a file, into an MD5, both or neither, and counts bytes
 * and frames as it goes. Video planes and audio samples are brought into a packed layout and pass
 * through one write function that feeds the hash, the counter and the file. In WAV mode the header
 * is written with the first audio frame and its sizes are filled in on closing, so a WAV file is
 * complete only after a successful close.
 */
#include "raw_output.h"

#include <sys/stat.h>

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

// Releases the file and hash without filling in WAV sizes and without reporting errors; close()
// does both.
RawOutput::~RawOutput() {
    if (file_ != nullptr) std::fclose(file_);
    av_freep(&md5_);
}

// Chooses what later writes do. Without hash the path is ignored and nothing is opened; with hash
// and an empty path there is a digest but no file.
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
    // Remembers whether the target is a regular file, because discard() deletes it by name and
    // must not do that to a device or pipe.
    struct stat st {};
    regular_ = fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode);
    path_ = path;
    return true;
}

bool RawOutput::openWav(const std::string& path, std::string* error, uint64_t maxData) {
    if (path.empty()) {
        *error = "a WAV file needs a path";
        return false;
    }
    if (!open(path, error)) return false;
    // Set after open() succeeded, so a failed call leaves the object out of WAV mode.
    wav_ = true;
    maxData_ = maxData;
    return true;
}

namespace {

// Planes to interleaved samples, one sample size at a time so that each copy
// is a plain load and store (a memcpy of a run-time size per sample costs a
// call per sample).
template <typename T>
void interleaveAs(uint8_t* const* planes, int channels, int samples, uint8_t* out) {
    T* o = reinterpret_cast<T*>(out);
    for (int c = 0; c < channels; ++c) {
        const T* p = reinterpret_cast<const T*>(planes[c]);
        // Channel c starts at sample c and steps by the channel count: in stereo, channel 1 fills
        // positions 1, 3, 5 and so on.
        T* d = o + c;
        for (int s = 0; s < samples; ++s) d[static_cast<size_t>(s) * channels] = p[s];
    }
}

void interleave(uint8_t* const* planes, int channels, int samples, int bps, uint8_t* out) {
    switch (bps) {
    case 1: return interleaveAs<uint8_t>(planes, channels, samples, out);
    case 2: return interleaveAs<uint16_t>(planes, channels, samples, out);
    case 4: return interleaveAs<uint32_t>(planes, channels, samples, out);
    case 8: return interleaveAs<uint64_t>(planes, channels, samples, out);
    default:
        for (int s = 0; s < samples; ++s)
            for (int c = 0; c < channels; ++c, out += bps)
                std::memcpy(out, planes[c] + static_cast<size_t>(s) * bps, static_cast<size_t>(bps));
    }
}

// Stores the low bytes first whatever the machine's byte order: 44100 is 0xAC44 and becomes 44 AC
// 00 00 in four bytes.
void putLe(uint8_t* at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// The canonical header, its RIFF and data sizes left at 0 until close().
bool RawOutput::writeWavHeader(const AVFrame* first, std::string* error) {
    const auto format = static_cast<AVSampleFormat>(first->format);
    if (format != AV_SAMPLE_FMT_S16 && format != AV_SAMPLE_FMT_S16P) {
        *error = "cannot write audio of sample format " + std::to_string(first->format) + " as 16-bit WAV";
        return false;
    }
    const auto channels = static_cast<uint32_t>(first->ch_layout.nb_channels);
    const auto rate = static_cast<uint32_t>(first->sample_rate);
    uint8_t head[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    putLe(head + 16, 16, 4);
    putLe(head + 20, 1, 2);  // PCM
    putLe(head + 22, channels, 2);
    putLe(head + 24, rate, 4);
    // Bytes per second, then bytes per sample group: 44100 Hz stereo gives 44100 x 2 x 2 = 176400
    // and 2 x 2 = 4.
    putLe(head + 28, rate * channels * 2, 4);
    putLe(head + 32, channels * 2, 2);
    putLe(head + 34, 16, 2);
    std::memcpy(head + 36, "data", 4);
    putLe(head + 40, 0, 4);
    // Goes straight to the file, past write(), so the header counts neither in bytes_ nor in the
    // MD5: both describe the samples alone.
    if (std::fwrite(head, 1, sizeof head, file_) != sizeof head) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // The first frame fixes the layout; writeAudio() holds later frames against these values.
    headerWritten_ = true;
    wavChannels_ = first->ch_layout.nb_channels;
    wavRate_ = first->sample_rate;
    return true;
}

// Fills in the header's sizes: the RIFF chunk (everything after its size
// field) and the data chunk.
bool RawOutput::finishWav(std::string* error) {
    if (!headerWritten_) return true;  // no audio came: an empty file
    uint8_t riff[4], data[4];
    // The sizes are 32-bit fields. They hold the true values only while 36 plus the data fits,
    // which rests on the maxData limit given to openWav().
    const auto size = static_cast<uint32_t>(bytes_);
    // The RIFF size leaves out the 8 bytes up to and including itself, so 36 of the 44 header
    // bytes count: 1000 bytes of samples give 1036.
    putLe(riff, 36 + size, 4);
    putLe(data, size, 4);
    // The size fields lie at offsets 4 and 40. Going back to them needs a seekable target; on a
    // pipe this fails and is reported.
    if (std::fseek(file_, 4, SEEK_SET) != 0 || std::fwrite(riff, 1, 4, file_) != 4 ||
        std::fseek(file_, 40, SEEK_SET) != 0 || std::fwrite(data, 1, 4, file_) != 4 || std::fflush(file_) != 0) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool RawOutput::write(const uint8_t* data, size_t size, std::string* error) {
    if (size == 0) return true;
    // Hash and counter advance before the file write, so after a failed write they include bytes
    // the file may lack.
    if (md5_ != nullptr) av_md5_update(md5_, data, size);
    bytes_ += static_cast<int64_t>(size);
    if (file_ != nullptr && std::fwrite(data, 1, size, file_) != size) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool RawOutput::writeVideo(const AVFrame* frame, std::string* error) {
    if (wav_) {
        *error = "a WAV file holds audio only";
        return false;
    }
    auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    // Hardware frames carry handles instead of pixels in memory, so there are no rows to write.
    if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) {
        *error = "cannot write frames of pixel format " + std::to_string(frame->format);
        return false;
    }
    const int planes = av_pix_fmt_count_planes(format);
    for (int p = 0; p < planes; ++p) {
        // Only the visible bytes of a row are written. linesize may include padding, which would
        // make output and MD5 depend on the allocator.
        int rowBytes = av_image_get_linesize(format, frame->width, p);
        // Planes 1 and 2 carry chroma and may have fewer rows, rounded up: with a shift of 1, a
        // height of 5 gives 3 rows. Luma and alpha keep the full height.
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
    if (wav_) {
        // Tested before the header or any sample of this frame is written, so a refused frame adds
        // nothing to the file.
        if (static_cast<uint64_t>(bytes_) + total > maxData_) {
            *error = path_ + " would hold more than " + std::to_string(maxData_) +
                     " bytes of samples, more than a WAV file can describe (4 GiB)";
            return false;
        }
        if (!headerWritten_) {
            if (!writeWavHeader(frame, error)) return false;
        } else if ((format != AV_SAMPLE_FMT_S16 && format != AV_SAMPLE_FMT_S16P) || channels != wavChannels_ ||
                   frame->sample_rate != wavRate_) {
            // One header describes the whole file: a frame of another
            // layout would be read back as something else.
            *error = "a frame of " + std::to_string(channels) + " channels at " +
                     std::to_string(frame->sample_rate) + " Hz (sample format " + std::to_string(frame->format) +
                     ") differs from the " + std::to_string(wavChannels_) + " channels at " +
                     std::to_string(wavRate_) + " Hz of " + path_ + "'s 16-bit WAV header";
            return false;
        }
    }
    if (file_ == nullptr && md5_ == nullptr) {
        // The size is known without touching the samples, so the interleaving is skipped.
        bytes_ += static_cast<int64_t>(total);  // counting only
    } else if (!av_sample_fmt_is_planar(format)) {
        // Packed audio keeps all channels in the first plane, already in output order.
        if (!write(frame->extended_data[0], total, error)) return false;
    } else {
        // Planar audio has one plane per channel and is interleaved first, so planar and packed
        // frames of the same sound give the same bytes and MD5. The buffer is a member, so its
        // memory is reused from frame to frame.
        buffer_.resize(total);
        interleave(frame->extended_data, channels, frame->nb_samples, bps, reinterpret_cast<uint8_t*>(&buffer_[0]));
        if (!write(reinterpret_cast<const uint8_t*>(buffer_.data()), total, error)) return false;
    }
    ++frames_;
    return true;
}

bool RawOutput::close(std::string* error) {
    // With no file open there is nothing to finish, so a second call, or one in hash-only or
    // counting mode, succeeds.
    if (file_ == nullptr) return true;
    // After an earlier write error the sizes are not filled in; the error is reported below
    // instead.
    if (wav_ && !std::ferror(file_) && !finishWav(error)) {
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    // The error flag must be read before fclose ends the stream. fclose itself writes out buffered
    // data and can be the first to fail, for example on a full disk.
    int failed = std::ferror(file_);
    if (std::fclose(file_) != 0) failed = 1;
    file_ = nullptr;
    if (failed) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void RawOutput::discard() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    // The path and the flag outlive close(), so a finished file can still be removed. Clearing the
    // flag afterwards makes a repeated call harmless to a new file of that name.
    if (regular_ && !path_.empty()) std::remove(path_.c_str());
    regular_ = false;
}

// Ends the running digest and starts a new one, so a second call without writes in between returns
// the MD5 of no data. Without a hash the result is empty.
std::string RawOutput::md5Hex() {
    if (md5_ == nullptr) return {};
    uint8_t digest[16];
    av_md5_final(md5_, digest);
    av_md5_init(md5_);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        // High half first: the byte 0x3f becomes "3f", giving 32 characters in all.
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

}  // namespace orvia_host
