// The FFmpeg decoder "vvc" over the real decoder library: a stream whose
// pictures leave in another order than they arrive, fed one NAL unit per
// packet with a time stamp per packet. Every frame must carry the time
// stamps of the packet that held its picture, in output order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <orvia_platform/decoder_driver.h>

#include "nal_driver.h"
#include "stream_scanner.h"
#include "test_streams.h"
#include "vvc_plugin_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packet i carries these time stamps.
int64_t packetPts(size_t i) { return 90000 + 3600 * static_cast<int64_t>(i); }
int64_t packetDts(size_t i) { return 7 + static_cast<int64_t>(i); }

struct Picture {
    int32_t poc;
    size_t packet;  // the packet that held its last slice
};

// The pictures of a one-sequence stream by the front end's own scanner, in
// output (POC) order; the packets are the stream's NAL units.
std::vector<Picture> picturesOf(const std::vector<Bytes>& packets) {
    auto scanner = std::make_unique<vvc::VvcStreamScanner>();
    std::map<int32_t, size_t> last;
    size_t packet = 0;
    scanner->onSlice = [&](const vvc::VvcSlice& s, const vvc::VvcNalUnit&) { last[s.poc] = packet; };
    for (; packet < packets.size(); ++packet)
        EXPECT_EQ(scanner->scan(packets[packet].data(), packets[packet].size()), 0);
    std::vector<Picture> out;
    for (const auto& p : last) out.push_back({p.first, p.second});
    return out;
}

class VvcPluginLibrary : public ::testing::TestWithParam<const char*> {};

TEST_P(VvcPluginLibrary, FramesCarryThePacketsTimeStampsInOutputOrder) {
    const Bytes stream = vvc::test::readStream("DPB_A_Sharplabs_2.bit");
    ASSERT_FALSE(stream.empty());
    std::vector<Bytes> packets;
    for (const Bytes& u : vvc::splitNalUnits(stream)) {
        Bytes p = {0, 0, 0, 1};
        p.insert(p.end(), u.begin(), u.end());
        packets.push_back(std::move(p));
    }
    const std::vector<Picture> pictures = picturesOf(packets);
    ASSERT_GT(pictures.size(), 4u);
    // The case proves something only when output order is not decode order.
    bool reordered = false;
    for (size_t i = 1; i < pictures.size(); ++i) reordered |= pictures[i].packet < pictures[i - 1].packet;
    ASSERT_TRUE(reordered);

    const FFExternalDecoder* decoder = tornel::findExternalDecoder("vvc");
    ASSERT_NE(decoder, nullptr);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "frame_threads", GetParam(), 0);
    std::unique_ptr<tornel::DecoderSession> session;
    std::string error;
    ASSERT_GE(tornel::DecoderSession::open(decoder, nullptr, options, &session, &error), 0) << error;
    av_dict_free(&options);
    std::vector<tornel::FramePtr> frames;
    const tornel::FrameSink sink = [&frames](tornel::FramePtr f) {
        frames.push_back(std::move(f));
        return 0;
    };
    for (size_t i = 0; i < packets.size(); ++i) {
        AVPacket* pkt = av_packet_alloc();
        ASSERT_EQ(av_new_packet(pkt, static_cast<int>(packets[i].size())), 0);
        std::memcpy(pkt->data, packets[i].data(), packets[i].size());
        pkt->pts = packetPts(i);
        pkt->dts = packetDts(i);
        const int ret = session->decode(pkt, sink);
        av_packet_free(&pkt);
        ASSERT_GE(ret, 0) << "packet " << i;
    }
    ASSERT_GE(session->drain(sink), 0);
    ASSERT_EQ(frames.size(), pictures.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]->pts, packetPts(pictures[i].packet)) << "frame " << i << ", POC " << pictures[i].poc;
        EXPECT_EQ(frames[i]->pkt_dts, packetDts(pictures[i].packet)) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, VvcPluginLibrary, ::testing::Values("0", "2"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string("threads_") + i.param;
                         });

}  // namespace
