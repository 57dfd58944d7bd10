// The WAV output of decoded AVS3 samples, written as the frames come: the
// header first, the samples, the sizes filled in at the end. The files are
// read back here byte by byte against the canonical layout; samples beyond
// what the header's 32-bit sizes describe are refused, and a run that fails
// leaves no file behind (but never removes a device it was pointed at).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/md5.h>
}

#include "raw_output.h"

namespace {

using orvia_host::RawOutput;

std::string tempPath(const char* stem) {
    return ::testing::TempDir() + "/" + stem + "_" + std::to_string(getpid());
}

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
uint32_t u16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A planar 16-bit frame (as libav3adec gives them) whose sample s of channel
// c is base + 100 c + s.
FramePtr planarFrame(int channels, int samples, int rate, int base) {
    FramePtr f(av_frame_alloc());
    f->format = AV_SAMPLE_FMT_S16P;
    f->nb_samples = samples;
    f->sample_rate = rate;
    av_channel_layout_default(&f->ch_layout, channels);
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    for (int c = 0; c < channels; ++c)
        for (int s = 0; s < samples; ++s)
            reinterpret_cast<int16_t*>(f->extended_data[c])[s] = static_cast<int16_t>(base + 100 * c + s);
    return f;
}

// The interleaved little-endian samples of planarFrame, written out here.
void appendInterleaved(std::vector<uint8_t>* out, int channels, int samples, int base) {
    for (int s = 0; s < samples; ++s)
        for (int c = 0; c < channels; ++c) {
            const auto v = static_cast<uint16_t>(static_cast<int16_t>(base + 100 * c + s));
            out->push_back(static_cast<uint8_t>(v & 0xFF));
            out->push_back(static_cast<uint8_t>(v >> 8));
        }
}

std::string md5Of(const std::vector<uint8_t>& b) {
    uint8_t digest[16];
    av_md5_sum(digest, b.data(), static_cast<int>(b.size()));
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (uint8_t d : digest) text += hex[d >> 4], text += hex[d & 15];
    return text;
}

struct WavCase {
    int channels, rate, frames, samples;
};

class WavOutput : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavOutput, FramesGoIntoACanonicalHeaderWhoseSizesAreFilledInAtTheEnd) {
    const WavCase c = GetParam();
    const std::string path = tempPath("wav_frames");
    RawOutput out;
    std::string error;
    ASSERT_TRUE(out.openWav(path, &error)) << error;
    std::vector<uint8_t> samples;
    for (int i = 0; i < c.frames; ++i) {
        const FramePtr f = planarFrame(c.channels, c.samples, c.rate, 1000 * i - 20000);
        ASSERT_TRUE(f);
        ASSERT_TRUE(out.writeAudio(f.get(), &error)) << error;
        appendInterleaved(&samples, c.channels, c.samples, 1000 * i - 20000);
    }
    ASSERT_TRUE(out.close(&error)) << error;
    const std::vector<uint8_t> b = readAll(path);
    const uint32_t data = static_cast<uint32_t>(c.frames * c.samples * c.channels * 2);
    ASSERT_EQ(b.size(), 44u + data);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32(b, 4), 36u + data);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1u);  // PCM
    EXPECT_EQ(u16(b, 22), static_cast<uint32_t>(c.channels));
    EXPECT_EQ(u32(b, 24), static_cast<uint32_t>(c.rate));
    EXPECT_EQ(u32(b, 28), static_cast<uint32_t>(c.rate * c.channels * 2));
    EXPECT_EQ(u16(b, 32), static_cast<uint32_t>(c.channels * 2));
    EXPECT_EQ(u16(b, 34), 16u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32(b, 40), data);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 44, b.end()), samples);
    // The byte count and the MD5 are the samples' alone, as for raw output.
    EXPECT_EQ(out.bytes(), static_cast<int64_t>(data));
    EXPECT_EQ(out.md5Hex(), md5Of(samples));
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Layouts, WavOutput,
                         ::testing::Values(WavCase{2, 48000, 1, 4}, WavCase{1, 44100, 3, 1024},
                                           WavCase{16, 48000, 2, 1024}, WavCase{6, 32000, 5, 7}));

TEST(WavOutputLimits, SamplesBeyondWhatAHeaderDescribesAreRefusedAndNoFileIsLeft) {
    // The header's RIFF size (data + 36) is 32 bits.
    EXPECT_EQ(RawOutput::kWavMaxData, 0xFFFFFFFFull - 36);
    // A writer whose limit is two frames of stereo takes two frames exactly
    // and refuses a third.
    const std::string path = tempPath("wav_limit");
    const FramePtr f = planarFrame(2, 10, 48000, 0);
    ASSERT_TRUE(f);
    RawOutput out;
    std::string error;
    ASSERT_TRUE(out.openWav(path, &error, 2 * 10 * 2 * 2)) << error;
    EXPECT_TRUE(out.writeAudio(f.get(), &error)) << error;
    EXPECT_TRUE(out.writeAudio(f.get(), &error)) << error;
    EXPECT_FALSE(out.writeAudio(f.get(), &error));
    EXPECT_NE(error.find("more than a WAV file can describe"), std::string::npos) << error;
    out.discard();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused WAV file is left behind";
}

TEST(WavOutputLimits, OnlySixteenBitAudioIsWritten) {
    const std::string path = tempPath("wav_float");
    FramePtr f(av_frame_alloc());
    f->format = AV_SAMPLE_FMT_FLTP;
    f->nb_samples = 4;
    f->sample_rate = 48000;
    av_channel_layout_default(&f->ch_layout, 2);
    ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    RawOutput out;
    std::string error;
    ASSERT_TRUE(out.openWav(path, &error)) << error;
    EXPECT_FALSE(out.writeAudio(f.get(), &error));
    EXPECT_NE(error.find("16-bit WAV"), std::string::npos) << error;
    out.discard();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// One header describes the whole file: a later frame of another channel
// count, rate or sample format is refused, not written under it.
TEST(WavOutputLimits, ALaterFrameUnlikeTheHeaderIsRefused) {
    struct Case {
        const char* what;
        int channels, rate;
        AVSampleFormat format;
    } cases[] = {{"channels", 3, 48000, AV_SAMPLE_FMT_S16P},
                 {"rate", 2, 44100, AV_SAMPLE_FMT_S16P},
                 {"format", 2, 48000, AV_SAMPLE_FMT_FLTP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tempPath("wav_unlike");
        RawOutput out;
        std::string error;
        ASSERT_TRUE(out.openWav(path, &error)) << error;
        FramePtr first = planarFrame(2, 8, 48000, 0);
        ASSERT_TRUE(first);
        EXPECT_TRUE(out.writeAudio(first.get(), &error)) << error;
        FramePtr later(av_frame_alloc());
        later->format = c.format;
        later->nb_samples = 8;
        later->sample_rate = c.rate;
        av_channel_layout_default(&later->ch_layout, c.channels);
        ASSERT_EQ(av_frame_get_buffer(later.get(), 0), 0);
        EXPECT_FALSE(out.writeAudio(later.get(), &error));
        EXPECT_NE(error.find("differs from the 2 channels at 48000 Hz"), std::string::npos) << error;
        out.discard();
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

TEST(WavOutputLimits, AFailedWriteIsAFailureAndADeviceIsNotRemoved) {
    // /dev/full takes the buffered writes and fails them when they are
    // flushed: at the latest when close() fills in the sizes.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    const FramePtr f = planarFrame(2, 1024, 48000, 0);
    ASSERT_TRUE(f);
    RawOutput out;
    std::string error;
    ASSERT_TRUE(out.openWav("/dev/full", &error)) << error;
    bool ok = true;
    for (int i = 0; i < 8 && ok; ++i) ok = out.writeAudio(f.get(), &error);
    if (ok) ok = out.close(&error);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("cannot write /dev/full"), std::string::npos) << error;
    out.discard();
    EXPECT_EQ(access("/dev/full", F_OK), 0) << "discard removed a device";
}

}  // namespace
