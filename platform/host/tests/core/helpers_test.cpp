/*
 * Checks three audio helpers against FFmpeg's own constants: the byte size of a PCM block, the
 * default channel layout for a channel count and the printable name of a sample format. Sizes run
 * as a table through one parameterized body; layouts and names are direct calls. Input the helpers
 * cannot answer must give 0 or an empty string.
 */
#include <orvia_host/zt_utils.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace {

// The format is a plain int so that a row can carry a value outside the enum, such as 99.
struct PcmCase {
    int channels;
    int format;
    int samples;
    int bytes;
};

class PCMDataLen : public testing::TestWithParam<PcmCase> {};

TEST_P(PCMDataLen, IsChannelsTimesSamplesTimesSampleSize) {
    const PcmCase& c = GetParam();
    EXPECT_EQ(getPCMDataLen(c.channels, c.format, c.samples), c.bytes);
}

// Planar formats count all planes together: 6 channels * 1024 samples * 4 bytes = 24576. The last
// row would need 16 * 268435455 * 8 bytes, far beyond an int.
INSTANTIATE_TEST_SUITE_P(
    Table, PCMDataLen,
    testing::Values(PcmCase{1, AV_SAMPLE_FMT_S16, 1024, 2048}, PcmCase{2, AV_SAMPLE_FMT_S16, 1024, 4096},
                    PcmCase{6, AV_SAMPLE_FMT_S16, 1024, 12288}, PcmCase{2, AV_SAMPLE_FMT_FLT, 480, 3840},
                    PcmCase{6, AV_SAMPLE_FMT_FLTP, 1024, 24576}, PcmCase{2, AV_SAMPLE_FMT_DBL, 10, 160},
                    PcmCase{8, AV_SAMPLE_FMT_S32, 0, 0},
                    // Unknown formats, negative counts and overflow answer 0.
                    PcmCase{2, AV_SAMPLE_FMT_NONE, 1024, 0}, PcmCase{2, 99, 1024, 0},
                    PcmCase{-1, AV_SAMPLE_FMT_S16, 1024, 0}, PcmCase{2, AV_SAMPLE_FMT_S16, -5, 0},
                    PcmCase{16, AV_SAMPLE_FMT_DBL, INT_MAX / 8, 0}));

TEST(ChannelLayout, DefaultLayoutsAreFfmpegsMasks) {
    EXPECT_EQ(zt_get_default_channel_layout(1), static_cast<int>(AV_CH_LAYOUT_MONO));
    EXPECT_EQ(zt_get_default_channel_layout(2), static_cast<int>(AV_CH_LAYOUT_STEREO));
    EXPECT_EQ(zt_get_default_channel_layout(6), static_cast<int>(AV_CH_LAYOUT_5POINT1_BACK));
    EXPECT_EQ(zt_get_default_channel_layout(8), static_cast<int>(AV_CH_LAYOUT_7POINT1));
    EXPECT_EQ(zt_get_default_channel_layout(0), 0);
    EXPECT_EQ(zt_get_default_channel_layout(-3), 0);
}

TEST(SampleFormatName, NamesFfmpegFormatsAndNeverReturnsNull) {
    EXPECT_STREQ(zt_get_sample_fmt_name(AV_SAMPLE_FMT_FLT), "flt");
    EXPECT_STREQ(zt_get_sample_fmt_name(AV_SAMPLE_FMT_S16), "s16");
    EXPECT_STREQ(zt_get_sample_fmt_name(AV_SAMPLE_FMT_S16P), "s16p");
    // EXPECT_STREQ tells a null pointer from "", so these two lines fail if FFmpeg's null for an
    // unknown format gets through.
    EXPECT_STREQ(zt_get_sample_fmt_name(-1), "");
    EXPECT_STREQ(zt_get_sample_fmt_name(1000), "");
}

}  // namespace
