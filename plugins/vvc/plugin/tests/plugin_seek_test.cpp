// A player's seek through the FFmpeg decoder "vvc" over the real decoder
// library: packets of one NAL unit each are decoded, the decoder is flushed
// through its AVCodec flush callback (what avcodec_flush_buffers runs), and
// packets from a later random-access point follow. The frames after the
// flush must be exactly those of a freshly opened decoder fed the same
// packets: sample for sample, in the same order, with the same time stamps.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <orvia_platform/decoder_driver.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "nal_driver.h"
#include "test_streams.h"
#include "vvc_plugin_decoder.h"

// Under the thread sanitizer (VVC_TEST_THREAD_SANITIZER) only the cases over
// the small stream run.

namespace {

using Bytes = std::vector<uint8_t>;

struct Range {
    size_t from;
    long to;  // -1: the stream's end
};

struct PluginSeekCase {
    const char* name;
    const char* stream;
    size_t before;  // packets decoded before the flush
    int flushes;
    std::vector<Range> after;
    const char* threads;
};

void PrintTo(const PluginSeekCase& c, std::ostream* os) { *os << c.name << " at " << c.threads << " threads"; }

struct Frame {
    Bytes samples;  // the planes, tightly packed
    int64_t pts;
    bool operator==(const Frame& o) const { return samples == o.samples && pts == o.pts; }
};

// The frames that leave after the flush (all of them when flushes is 0).
std::vector<Frame> decodeWithSeek(const PluginSeekCase& c, size_t before, int flushes) {
    std::vector<Frame> frames;
    const Bytes stream = vvc::test::readStream(c.stream);
    EXPECT_FALSE(stream.empty()) << c.stream;
    std::vector<Bytes> packets;
    for (const Bytes& u : vvc::splitNalUnits(stream)) {
        Bytes p = {0, 0, 0, 1};
        p.insert(p.end(), u.begin(), u.end());
        packets.push_back(std::move(p));
    }
    const FFExternalDecoder* decoder = tornel::findExternalDecoder("vvc");
    EXPECT_NE(decoder, nullptr);
    if (decoder == nullptr) return frames;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "frame_threads", c.threads, 0);
    std::unique_ptr<tornel::DecoderSession> session;
    std::string error;
    const int opened = tornel::DecoderSession::open(decoder, nullptr, options, &session, &error);
    av_dict_free(&options);
    EXPECT_GE(opened, 0) << error;
    if (opened < 0) return frames;
    bool keep = flushes == 0;
    const tornel::FrameSink sink = [&frames, &keep](tornel::FramePtr f) {
        if (!keep) return 0;
        const AVPixelFormat format = static_cast<AVPixelFormat>(f->format);
        const int size = av_image_get_buffer_size(format, f->width, f->height, 1);
        Frame frame;
        frame.pts = f->pts;
        frame.samples.resize(size > 0 ? static_cast<size_t>(size) : 0);
        if (size > 0)
            av_image_copy_to_buffer(frame.samples.data(), size, f->data, f->linesize, format, f->width,
                                    f->height, 1);
        frames.push_back(std::move(frame));
        return 0;
    };
    auto feed = [&](size_t i) {
        AVPacket* pkt = av_packet_alloc();
        EXPECT_EQ(av_new_packet(pkt, static_cast<int>(packets[i].size())), 0);
        std::memcpy(pkt->data, packets[i].data(), packets[i].size());
        pkt->pts = static_cast<int64_t>(1000 + i);
        pkt->dts = static_cast<int64_t>(i);
        EXPECT_GE(session->decode(pkt, sink), 0) << "packet " << i;
        av_packet_free(&pkt);
    };
    for (size_t i = 0; i < before && i < packets.size(); ++i) feed(i);
    for (int i = 0; i < flushes; ++i) session->flush();
    keep = true;
    for (const Range& r : c.after) {
        const size_t end = r.to < 0 ? packets.size() : std::min(packets.size(), static_cast<size_t>(r.to));
        for (size_t i = r.from; i < end; ++i) feed(i);
    }
    EXPECT_GE(session->drain(sink), 0);
    return frames;
}

class VvcPluginSeek : public ::testing::TestWithParam<PluginSeekCase> {};

TEST_P(VvcPluginSeek, AfterTheFlushTheFramesAreAFreshDecodersFromThatPoint) {
    const PluginSeekCase& c = GetParam();
    const std::vector<Frame> fresh = decodeWithSeek(c, 0, 0);
    const std::vector<Frame> seek = decodeWithSeek(c, c.before, c.flushes);
    ASSERT_FALSE(fresh.empty());
    ASSERT_EQ(seek.size(), fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) EXPECT_TRUE(seek[i] == fresh[i]) << "frame " << i;
}

// RAP_B_HHI_1: the second CRA picture (POC 64, its SPS at NAL unit 68) is
// followed by RASL pictures only; SLICES_A_HUAWEI_3: eleven slices a picture,
// the second picture's first five slices end at unit 23, and units 121..309
// hold STSA pictures up to the IDR picture of unit 314.
std::vector<PluginSeekCase> cases() {
    const std::vector<PluginSeekCase> base = {
        {"CraMidStream", "RAP_B_HHI_1.bit", 60, 1, {{68, -1}}, ""},
        {"CraAfterTheWholeStreamTwoFlushes", "RAP_B_HHI_1.bit", 103, 2, {{68, -1}}, ""},
        {"MidPictureThenNoRandomAccessPoint", "SLICES_A_HUAWEI_3.bit", 24, 1, {{70, 74}, {121, 326}}, ""},
    };
    std::vector<PluginSeekCase> all;
    for (const char* threads : {"1", "8"})
        for (PluginSeekCase c : base) {
            if (VVC_TEST_THREAD_SANITIZER && std::string(c.stream) != "RAP_B_HHI_1.bit") continue;
            c.threads = threads;
            all.push_back(c);
        }
    return all;
}

// Test names end in the thread count: the thread sanitizer stage skips the
// single-threaded ones.
INSTANTIATE_TEST_SUITE_P(Streams, VvcPluginSeek, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<PluginSeekCase>& i) {
                             return std::string(i.param.name) + "_t" + i.param.threads;
                         });

}  // namespace
