// Runs the test plug-in's decoders through the driver on real packets.
#include <orvia_platform/decoder_driver.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "orvia_test/tree_paths.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

using tornel::DecoderSession;
using tornel::FramePtr;

using LastBufferFn = uint8_t* (*)(AVCodecContext*);

// Owns an option dictionary. The pointer starts null because av_dict_set creates the dictionary on
// the first entry and may replace the pointer, hence the &d. Do not copy a Dict: both copies would
// free the same dictionary.
struct Dict {
    AVDictionary* d = nullptr;
    ~Dict() { av_dict_free(&d); }
    Dict& set(const char* k, const char* v) {
        av_dict_set(&d, k, v, 0);
        return *this;
    }
};

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// av_new_packet allocates the payload with the zeroed padding that FFmpeg expects behind packet
// data, so the bytes are copied in rather than pointed to.
PacketPtr packet(const std::vector<uint8_t>& bytes, int64_t pts) {
    PacketPtr p(av_packet_alloc());
    EXPECT_EQ(av_new_packet(p.get(), static_cast<int>(bytes.size())), 0);
    std::memcpy(p->data, bytes.data(), bytes.size());
    p->pts = pts;
    return p;
}

std::vector<uint8_t> pcmBytes(int samples, int channels) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < samples * channels; ++i) {
        // Interleaved 16-bit samples, low byte first: i = 0 gives -3000, stored as 0x48 0xf4. For
        // the 960 values of the largest packet here the ramp ends at 3713, so doubling it still
        // fits in 16 bits.
        int16_t v = static_cast<int16_t>(i * 7 - 3000);
        bytes.push_back(static_cast<uint8_t>(v & 0xff));
        bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
    }
    return bytes;
}

class DriverTest : public testing::Test {
protected:
    void SetUp() override {
        // The plug-in is loaded before its decoders are looked up by name. RTLD_LOCAL keeps its
        // symbols out of the global scope, so the test's helper function is fetched through the
        // handle. Nothing here closes the library, which keeps that function pointer valid.
        void* handle = dlopen(orvia_test::buildPath(ORVIA_TEST_PLUGIN).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        lastBuffer_ = reinterpret_cast<LastBufferFn>(dlsym(handle, "orvia_test_last_buffer"));
        ASSERT_NE(lastBuffer_, nullptr);
        pcm_ = tornel::findExternalDecoder("orvia_test_pcm");
        video_ = tornel::findExternalDecoder("orvia_test_video");
        ASSERT_NE(pcm_, nullptr);
        ASSERT_NE(video_, nullptr);
        par_ = avcodec_parameters_alloc();
        par_->codec_type = AVMEDIA_TYPE_AUDIO;
        par_->sample_rate = 48000;
        av_channel_layout_default(&par_->ch_layout, 2);
    }
    // Also runs when SetUp stopped at a failed assertion; par_ is then null, which
    // avcodec_parameters_free accepts.
    void TearDown() override { avcodec_parameters_free(&par_); }

    // Hands back the status and the error text instead of asserting, so the same helper serves
    // tests that expect the open to fail.
    std::unique_ptr<DecoderSession> openPcm(const AVDictionary* options, int* ret, std::string* error) {
        std::unique_ptr<DecoderSession> s;
        *ret = DecoderSession::open(pcm_, par_, options, &s, error);
        return s;
    }

    // Gives the data pointer of the buffer the plug-in last obtained for a context, to be compared
    // with the frame that is delivered.
    LastBufferFn lastBuffer_ = nullptr;
    const FFExternalDecoder* pcm_ = nullptr;
    const FFExternalDecoder* video_ = nullptr;
    AVCodecParameters* par_ = nullptr;
};

TEST_F(DriverTest, PrivateDataStartsWithTheClassAndHoldsOptionDefaults) {
    int ret = 0;
    std::string error;
    std::unique_ptr<DecoderSession> s = openPcm(nullptr, &ret, &error);
    ASSERT_EQ(ret, 0) << error;
    void* priv = s->context()->priv_data;
    ASSERT_NE(priv, nullptr);
    // FFmpeg's option functions take the first member of an object to be its AVClass pointer. The
    // av_opt calls below work on priv only because of this.
    EXPECT_EQ(*static_cast<const AVClass**>(priv), pcm_->p.priv_class);
    int64_t scale = 0;
    uint8_t* label = nullptr;
    ASSERT_EQ(av_opt_get_int(priv, "scale", 0, &scale), 0);
    ASSERT_EQ(av_opt_get(priv, "label", 0, &label), 0);
    EXPECT_EQ(scale, 1);
    EXPECT_STREQ(reinterpret_cast<char*>(label), "pcm");
    // av_opt_get returns an allocated copy that the caller must free.
    av_free(label);
    EXPECT_EQ(s->context()->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(s->context()->sample_rate, 48000);
}

TEST_F(DriverTest, CallerOptionsOverrideDefaults) {
    Dict options;
    options.set("scale", "-2").set("label", "x");
    int ret = 0;
    std::string error;
    std::unique_ptr<DecoderSession> s = openPcm(options.d, &ret, &error);
    ASSERT_EQ(ret, 0) << error;
    int64_t scale = 0;
    ASSERT_EQ(av_opt_get_int(s->context()->priv_data, "scale", 0, &scale), 0);
    EXPECT_EQ(scale, -2);
}

// The message is a fragment that the error text must contain, not the whole text.
struct BadOption {
    const char* key;
    const char* value;
    const char* message;
};

class DriverBadOptions : public DriverTest, public testing::WithParamInterface<BadOption> {};

TEST_P(DriverBadOptions, RefuseToOpenWithAClearMessage) {
    Dict options;
    options.set(GetParam().key, GetParam().value);
    int ret = 0;
    std::string error;
    std::unique_ptr<DecoderSession> s = openPcm(options.d, &ret, &error);
    EXPECT_LT(ret, 0);
    // A refused open must not leave a half-built session behind.
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// Both ends of the range of scale are tried; 2 and -2 are accepted in other tests. For a value
// that is not a number, the message need only name the option.
INSTANTIATE_TEST_SUITE_P(Table, DriverBadOptions,
                         testing::Values(BadOption{"scale", "5", "out of range"},
                                         BadOption{"scale", "-5", "out of range"},
                                         BadOption{"max_samples", "70000", "out of range"},
                                         BadOption{"scale", "many", "scale"},
                                         BadOption{"no_such_option", "1", "has no option 'no_such_option'"}));

TEST_F(DriverTest, DecodesRealPacketsIntoFramesFromFfGetBuffer) {
    Dict options;
    options.set("scale", "2");
    int ret = 0;
    std::string error;
    std::unique_ptr<DecoderSession> s = openPcm(options.d, &ret, &error);
    ASSERT_EQ(ret, 0) << error;
    std::vector<uint8_t> bytes = pcmBytes(480, 2);
    PacketPtr p = packet(bytes, 960);
    std::vector<FramePtr> frames;
    std::vector<uint8_t*> fromGetBuffer;
    ASSERT_EQ(s->decode(p.get(), [&](FramePtr f) {
        // Read while the sink runs, before a later frame can replace the plug-in's record of its
        // last buffer.
        fromGetBuffer.push_back(lastBuffer_(s->context()));
        frames.push_back(std::move(f));
        return 0;
    }), 0);
    ASSERT_EQ(frames.size(), 1u);
    AVFrame* f = frames[0].get();
    // Equal pointers prove that the frame carries the decoder's own buffer and that the driver
    // made no copy on the way.
    EXPECT_EQ(f->data[0], fromGetBuffer[0]);
    EXPECT_NE(f->buf[0], nullptr) << "reference-counted buffer";
    EXPECT_EQ(f->nb_samples, 480);
    EXPECT_EQ(f->ch_layout.nb_channels, 2);
    EXPECT_EQ(f->sample_rate, 48000);
    EXPECT_EQ(f->pts, 960);
    auto* out = reinterpret_cast<int16_t*>(f->data[0]);
    for (int i = 0; i < 960; ++i) ASSERT_EQ(out[i], 2 * static_cast<int16_t>(i * 7 - 3000)) << i;
}

TEST_F(DriverTest, AudioPacketsHoldingSeveralFramesTakeSeveralCalls) {
    Dict options;
    options.set("max_samples", "100");
    int ret = 0;
    std::string error;
    std::unique_ptr<DecoderSession> s = openPcm(options.d, &ret, &error);
    ASSERT_EQ(ret, 0) << error;
    // With at most 100 samples per call, 250 samples need three calls: 100, 100 and 50. The driver
    // has to offer the rest of the packet again until it is used up.
    PacketPtr p = packet(pcmBytes(250, 2), 0);
    std::vector<int> sizes;
    ASSERT_EQ(s->decode(p.get(), [&](FramePtr f) {
        sizes.push_back(f->nb_samples);
        return 0;
    }), 0);
    EXPECT_EQ(sizes, (std::vector<int>{100, 100, 50}));
}

TEST_F(DriverTest, DecoderAndSinkErrorsComeBack) {
    int ret = 0;
    std::string error;
    std::unique_ptr<DecoderSession> s = openPcm(nullptr, &ret, &error);
    ASSERT_EQ(ret, 0);
    PacketPtr tiny = packet({1, 2, 3}, 0);  // less than one stereo sample
    EXPECT_EQ(s->decode(tiny.get(), [](FramePtr) { return 0; }), AVERROR_INVALIDDATA);
    PacketPtr ok = packet(pcmBytes(8, 2), 0);
    // A negative value from the sink ends the decode and comes back unchanged, so a caller can
    // tell its own failure from the decoder's.
    EXPECT_EQ(s->decode(ok.get(), [](FramePtr) { return AVERROR(EIO); }), AVERROR(EIO));
    EXPECT_EQ(s->drain([](FramePtr) { return 0; }), 0) << "no delay: nothing to drain";
}

TEST_F(DriverTest, DelayedVideoDecoderDrainsAndFlushes) {
    Dict options;
    options.set("width", "18").set("height", "10");
    std::unique_ptr<DecoderSession> s;
    std::string error;
    // There are no codec parameters here, so the picture size comes from the options alone.
    ASSERT_EQ(DecoderSession::open(video_, nullptr, options.d, &s, &error), 0) << error;
    AVCodecContext* ctx = s->context();
    EXPECT_EQ(ctx->sample_aspect_ratio.num, 1);

    std::vector<FramePtr> frames;
    std::vector<uint8_t*> fromGetBuffer;
    auto sink = [&](FramePtr f) {
        fromGetBuffer.push_back(lastBuffer_(ctx));
        frames.push_back(std::move(f));
        return 0;
    };
    PacketPtr a = packet({0, 0, 1, 10, 20}, 0);
    PacketPtr b = packet({0, 0, 1, 7}, 1);
    ASSERT_EQ(s->decode(a.get(), sink), 0);
    EXPECT_TRUE(frames.empty()) << "one picture of delay";
    // The second packet pushes out the first picture; the second picture stays inside the decoder
    // until drain.
    ASSERT_EQ(s->decode(b.get(), sink), 0);
    ASSERT_EQ(s->drain(sink), 0);
    ASSERT_EQ(frames.size(), 2u);
    for (size_t i = 0; i < frames.size(); ++i) {
        AVFrame* f = frames[i].get();
        EXPECT_EQ(f->data[0], fromGetBuffer[i]);
        EXPECT_EQ(f->width, 18);
        EXPECT_EQ(f->height, 10);
        EXPECT_EQ(f->format, AV_PIX_FMT_YUV420P);
        // Each picture keeps the time of its own packet, 0 and 1, although it comes out one step
        // later.
        EXPECT_EQ(f->pts, static_cast<int64_t>(i));
    }
    // The plug-in writes packet facts into the picture: 0 + 0 + 1 + 10 + 20 = 31 in luma, and the
    // 5 bytes of the packet in the first chroma plane.
    EXPECT_EQ(frames[0]->data[0][0], 31);  // byte sum
    EXPECT_EQ(frames[0]->data[1][0], 5);   // size
    // The last pixel, column 17 of row 9, holds the second packet's sum, 0 + 0 + 1 + 7 = 8. Rows
    // are linesize apart, which may be more than the width of 18.
    EXPECT_EQ(frames[1]->data[0][17 + 9 * frames[1]->linesize[0]], 8);

    // Flush drops the pending picture: nothing left to drain.
    ASSERT_EQ(s->decode(a.get(), sink), 0);
    s->flush();
    // Removes the frames from the first part, so the check below sees only what this drain
    // delivers.
    frames.clear();
    ASSERT_EQ(s->drain(sink), 0);
    EXPECT_TRUE(frames.empty());
}

}  // namespace
