// The filter command's output file: the filter's frames as a 32-bit float
// (or 16-bit PCM) WAV file through libavformat's WAV muxer.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace orvia_host {

inline std::string avErrorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof(buf));
    return buf;
}

// 32-bit float WAV, in the channel layout and rate of the first frame written;
// later frames are converted to it. As 16-bit PCM, samples beyond full scale
// are held at full scale (never wrapped round) and counted.
class WavWriter {
public:
    ~WavWriter() { release(); }

    // Writes `count` samples of `in` from sample `first` on.
    bool write(const AVFrame* in, int first, int count, std::string* error) {
        if (count <= 0) return true;
        if (!format_ && !start(in, error)) return false;
        if (in->ch_layout.nb_channels != lastChannels_ || in->format != lastFormat_ || in->sample_rate != lastRate_) {
            swr_free(&swr_);
            AVChannelLayout inLayout;
            av_channel_layout_default(&inLayout, in->ch_layout.nb_channels);
            if (swr_alloc_set_opts2(&swr_, &codec_->ch_layout, AV_SAMPLE_FMT_FLT, codec_->sample_rate, &inLayout,
                                    static_cast<AVSampleFormat>(in->format), in->sample_rate, 0, nullptr) < 0 ||
                swr_init(swr_) < 0) {
                *error = "cannot convert the filter's output for the WAV file";
                return false;
            }
            lastChannels_ = in->ch_layout.nb_channels;
            lastFormat_ = in->format;
            lastRate_ = in->sample_rate;
        }
        // The samples from `first` on, in each plane.
        const int channels = in->ch_layout.nb_channels;
        const auto format = static_cast<AVSampleFormat>(in->format);
        const bool planar = av_sample_fmt_is_planar(format);
        const size_t offset = static_cast<size_t>(first) * av_get_bytes_per_sample(format) * (planar ? 1 : channels);
        from_.resize(planar ? channels : 1);
        for (size_t c = 0; c < from_.size(); ++c) from_[c] = in->extended_data[c] + offset;
        const int room = swr_get_out_samples(swr_, count);
        if (!reserve(converted_, AV_SAMPLE_FMT_FLT, room > 0 ? room : 1, &convertedRoom_)) {
            *error = "out of memory";
            return false;
        }
        const int got = swr_convert(swr_, converted_->data, converted_->nb_samples, from_.data(), count);
        if (got < 0) {
            *error = "cannot convert the filter's output for the WAV file";
            return false;
        }
        converted_->nb_samples = got;
        converted_->pts = pts_;
        pts_ += got;
        if (got == 0) return true;
        if (!sixteenBit_) return encode(converted_, error);
        if (!reserve(pcm16_, AV_SAMPLE_FMT_S16, got, &pcm16Room_)) {
            *error = "out of memory";
            return false;
        }
        const auto* x = reinterpret_cast<const float*>(converted_->data[0]);
        auto* y = reinterpret_cast<int16_t*>(pcm16_->data[0]);
        const size_t n = static_cast<size_t>(got) * codec_->ch_layout.nb_channels;
        for (size_t i = 0; i < n; ++i) {
            const double v = std::nearbyint(static_cast<double>(x[i]) * 32768.0);
            const double a = std::fabs(static_cast<double>(x[i]));
            if (a > peak_) peak_ = a;
            if (v > 32767.0 || v < -32768.0) ++clipped_;
            y[i] = static_cast<int16_t>(v > 32767.0 ? 32767.0 : v < -32768.0 ? -32768.0 : v);
        }
        pcm16_->pts = converted_->pts;
        return encode(pcm16_, error);
    }

    bool finish(std::string* error) {
        if (!format_) {
            *error = "the filter returned no audio";
            return false;
        }
        if (!encode(nullptr, error)) return false;
        if (av_write_trailer(format_) < 0) {
            *error = "cannot finish " + path_;
            return false;
        }
        return true;
    }

    // Whether the file exists: it is made with the first samples written.
    bool started() const { return format_ != nullptr; }
    void setPath(const std::string& p) { path_ = p; }
    void setSixteenBit(bool on) { sixteenBit_ = on; }
    int64_t frames() const { return pts_; }
    // 16-bit output: samples held at full scale, and the largest magnitude
    // the filter gave (1.0 is full scale).
    int64_t clipped() const { return clipped_; }
    double peak() const { return peak_; }

private:
    // `frame` ready for `samples` samples of `format` in the file's layout:
    // its buffer is kept from frame to frame and made anew only when a frame
    // needs more room (or the encoder still holds it), not once per frame.
    bool reserve(AVFrame* frame, AVSampleFormat format, int samples, int* room) {
        if (frame->buf[0] == nullptr || samples > *room) {
            av_frame_unref(frame);
            frame->format = format;
            if (av_channel_layout_copy(&frame->ch_layout, &codec_->ch_layout) < 0) return false;
            frame->sample_rate = codec_->sample_rate;
            frame->nb_samples = samples;
            if (av_frame_get_buffer(frame, 0) < 0) return false;
            *room = samples;
        } else {
            frame->nb_samples = *room;  // a copy keeps the whole room
            if (av_frame_make_writable(frame) < 0) return false;
        }
        frame->nb_samples = samples;
        return true;
    }

    // Makes the file and writes its header. On failure nothing is left
    // behind: no writer (started() stays false, so nothing later encodes
    // into a half-made one) and no file.
    bool start(const AVFrame* first, std::string* error) {
        if (!setUp(first, error)) {
            const bool made = format_ && format_->pb;
            release();
            if (made) std::remove(path_.c_str());
            return false;
        }
        return true;
    }

    void release() {
        swr_free(&swr_);
        avcodec_free_context(&codec_);
        if (format_) {
            if (format_->pb) avio_closep(&format_->pb);
            avformat_free_context(format_);
            format_ = nullptr;
        }
        av_frame_free(&converted_);
        av_frame_free(&pcm16_);
        av_packet_free(&packet_);
        lastChannels_ = lastFormat_ = lastRate_ = -1;
    }

    bool setUp(const AVFrame* first, std::string* error) {
        const AVCodec* pcm = avcodec_find_encoder(sixteenBit_ ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_PCM_F32LE);
        if (avformat_alloc_output_context2(&format_, nullptr, "wav", path_.c_str()) < 0 || !pcm ||
            !(codec_ = avcodec_alloc_context3(pcm))) {
            *error = "cannot set up a WAV writer";
            return false;
        }
        codec_->sample_fmt = sixteenBit_ ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
        codec_->sample_rate = first->sample_rate;
        av_channel_layout_default(&codec_->ch_layout, first->ch_layout.nb_channels);
        codec_->time_base = AVRational{1, first->sample_rate};
        AVStream* st = avformat_new_stream(format_, nullptr);
        if (!st || avcodec_open2(codec_, pcm, nullptr) < 0 ||
            avcodec_parameters_from_context(st->codecpar, codec_) < 0) {
            *error = "cannot set up a WAV writer";
            return false;
        }
        st->time_base = codec_->time_base;
        const int opened = avio_open(&format_->pb, path_.c_str(), AVIO_FLAG_WRITE);
        if (opened < 0) {
            *error = "cannot write " + path_ + ": " + avErrorText(opened);
            return false;
        }
        if (avformat_write_header(format_, nullptr) < 0) {
            *error = "cannot write " + path_;
            return false;
        }
        converted_ = av_frame_alloc();
        pcm16_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!converted_ || !pcm16_ || !packet_) {
            *error = "out of memory";
            return false;
        }
        return true;
    }

    bool encode(AVFrame* frame, std::string* error) {
        int ret = avcodec_send_frame(codec_, frame);
        while (ret >= 0) {
            ret = avcodec_receive_packet(codec_, packet_);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
            if (ret < 0) break;
            packet_->stream_index = 0;
            av_packet_rescale_ts(packet_, codec_->time_base, format_->streams[0]->time_base);
            if (av_interleaved_write_frame(format_, packet_) < 0) {
                *error = "cannot write " + path_;
                return false;
            }
        }
        *error = "cannot encode the WAV data";
        return false;
    }

    std::string path_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVFrame* converted_ = nullptr;
    AVFrame* pcm16_ = nullptr;
    AVPacket* packet_ = nullptr;
    int lastChannels_ = -1, lastFormat_ = -1, lastRate_ = -1;
    int convertedRoom_ = 0, pcm16Room_ = 0;  // samples the frames' buffers hold
    std::vector<const uint8_t*> from_;       // the input's planes
    int64_t pts_ = 0;
    bool sixteenBit_ = false;
    int64_t clipped_ = 0;
    double peak_ = 0.0;
};

}  // namespace orvia_host
