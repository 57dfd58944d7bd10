/*
 * Hand-built FFmpeg frames go through RawOutput into a scratch file, and the bytes read back are
 * compared with values worked out by hand. The video and audio tests share one order: open, write,
 * close, and only then read the file and ask for the MD5. The last test covers an open that fails.
 */
#include "raw_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "orvia_test/files.h"
#include "orvia_test/temp_files.h"

namespace orvia_host {
namespace {

// A file of the test's own in the test framework's folder, gone when the
// test ends.
struct ScratchFile {
    std::string path = orvia_test::makeTempFile("raw_output_");
    // Runs on an early return from a failed ASSERT too, so a failing test leaves no file behind.
    ~ScratchFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

struct FrameDeleter {
    // av_frame_free wants the address of a pointer and nulls it; here that is the by-value
    // parameter.
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

TEST(RawOutput, VideoPlanesAreCroppedToTheFrameSize) {
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P10LE;
    f->width = 6;
    // The odd height makes 4:2:0 chroma round up: 3 luma rows give 2 chroma rows, not 1.
    f->height = 3;
    ASSERT_EQ(av_frame_get_buffer(f.get(), 64), 0);
    ASSERT_GT(f->linesize[0], 12) << "padding beyond the picture";
    for (int p = 0; p < 3; ++p) {
        auto* samples = reinterpret_cast<uint16_t*>(f->data[p]);
        // Fill the whole stride, padding included, with 0x3ff first, so padding that reached the
        // file would show up as a wrong value.
        for (int i = 0; i < f->linesize[p] / 2 * (p == 0 ? 3 : 2); ++i) samples[i] = 0x3ff;
        for (int y = 0; y < (p == 0 ? 3 : 2); ++y)
            for (int x = 0; x < (p == 0 ? 6 : 3); ++x)
                samples[y * f->linesize[p] / 2 + x] = static_cast<uint16_t>(p * 100 + y * 10 + x);
    }
    // Declared before the RawOutput, so it is destroyed after it and the file is removed last.
    const ScratchFile file;
    ASSERT_FALSE(file.path.empty()) << "no scratch file in " << orvia_test::tempDir();
    const std::string& path = file.path;
    RawOutput out;
    std::string error;
    ASSERT_TRUE(out.open(path, &error)) << error;
    ASSERT_TRUE(out.writeVideo(f.get(), &error)) << error;
    ASSERT_TRUE(out.close(&error)) << error;
    std::string bytes = orvia_test::readFileText(path);
    // 6x3 luma + two 3x2 chroma planes, 2 bytes per sample, little-endian.
    ASSERT_EQ(bytes.size(), (18u + 6u + 6u) * 2u);
    // Samples stay at or below 212, so the low byte alone identifies each one. Offsets: a luma row
    // is 6 * 2 = 12 bytes, U starts at 18 * 2 = 36, V at 36 + 12 = 48.
    EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 1);     // luma (1,0)
    EXPECT_EQ(static_cast<uint8_t>(bytes[12]), 10);   // luma (0,1)
    EXPECT_EQ(static_cast<uint8_t>(bytes[36]), 100);  // first U sample
    EXPECT_EQ(static_cast<uint8_t>(bytes[48]), 200);  // first V sample
    EXPECT_EQ(out.md5Hex().size(), 32u);
}

TEST(RawOutput, PlanarAudioIsInterleaved) {
    FramePtr f(av_frame_alloc());
    f->format = AV_SAMPLE_FMT_S16P;
    f->nb_samples = 3;
    av_channel_layout_default(&f->ch_layout, 2);
    ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    auto* left = reinterpret_cast<int16_t*>(f->data[0]);
    auto* right = reinterpret_cast<int16_t*>(f->data[1]);
    for (int i = 0; i < 3; ++i) {
        left[i] = static_cast<int16_t>(i);
        right[i] = static_cast<int16_t>(10 + i);
    }
    const ScratchFile file;
    ASSERT_FALSE(file.path.empty()) << "no scratch file in " << orvia_test::tempDir();
    const std::string& path = file.path;
    RawOutput out;
    std::string error;
    ASSERT_TRUE(out.open(path, &error));
    ASSERT_TRUE(out.writeAudio(f.get(), &error)) << error;
    ASSERT_TRUE(out.close(&error));
    std::string bytes = orvia_test::readFileText(path);
    ASSERT_EQ(bytes.size(), 12u);
    // The explicit length keeps the zero bytes; without it the string would end at the first one.
    // The samples run 0, 10, 1, 11, 2, 12, left before right.
    const std::string expected("\x00\x00\x0a\x00\x01\x00\x0b\x00\x02\x00\x0c\x00", 12);
    EXPECT_EQ(bytes, expected);
    // MD5 of the empty input is the well-known constant; here it is not.
    EXPECT_NE(out.md5Hex(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(RawOutput, UnwritablePathIsAnError) {
    RawOutput out;
    std::string error;
    EXPECT_FALSE(out.open("/nonexistent-dir/out.raw", &error));
    EXPECT_NE(error.find("/nonexistent-dir/out.raw"), std::string::npos);
}

}  // namespace
}  // namespace orvia_host
