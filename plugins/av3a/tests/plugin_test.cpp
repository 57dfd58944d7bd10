// The plug-in as the player loads it: registration, the decoder "libav3adec"
// driven by the host's FFmpeg layer over packets of our encoder's frames.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
}

#include <orvia_host/ICodecPlugin.h>
#include <orvia_platform/decoder_driver.h>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_decoder.h"
#include "av3a_test_encoder/avs3_encoder.h"
#include "av3a_test_encoder/avs3_model_writer.h"
#include "av3a_test_encoder/avs3_stream.h"
#include "orvia_test/tree_paths.h"

using namespace av3a_test;

namespace {

// The static handle makes dlopen run once per process, on the first call, and nothing closes the
// library afterwards. RTLD_NOW makes an unresolved symbol fail the load itself instead of a later
// call, and RTLD_LOCAL keeps the plug-in's symbols out of the global scope, so the tests look them
// up through this handle.
void* LoadPlugin() {
    static void* handle = dlopen(orvia_test::buildPath(AV3A_PLUGIN).c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// Writes the model afresh on each call and leaves the file behind; the caller removes it once its
// decoders are done.
std::string ModelPath() {
    // One file per process: CTest runs the cases of this file side by side.
    const std::string path = ::testing::TempDir() + "/av3a_plugin_model_" + std::to_string(getpid()) + ".bin";
    const std::vector<uint8_t> bytes = TestModelFile();
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

HeaderFields Mono128k() {
    HeaderFields h;
    h.profile = 0, h.channelIndex = 0, h.fsIndex = 2, h.bitrateIndex = 8;
    return h;
}

// Frames of a mono stream: 7-byte header and payload each.
std::vector<std::vector<uint8_t>> MonoFrames(const std::string& model, int count) {
    // InitNeuralCodec fills both pointers from the open file, and DestroyNeuralCodec releases them
    // after the last frame is encoded.
    NeuralCodec *main = nullptr, *hyper = nullptr;
    FILE* f = fopen(model.c_str(), "rb");
    EXPECT_EQ(InitNeuralCodec(f, &main, &hyper, 1), 0);
    fclose(f);
    // One block more than there are frames, so that 2048 samples remain from the start of the last
    // one: with count 3 the buffer holds 4096 samples and the last frame starts at 2048.
    std::vector<float> signal(static_cast<size_t>((count + 1) * 1024));
    // 0.07 radians per sample is a tone of about 535 Hz at 48000 Hz.
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>(2000.0 * std::sin(0.07 * i));
    const int16_t lsf[7] = {9, 8, 7, 6, 5, 4, 3};
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < count; ++i) {
        // 2674 equals 128000 * 1024 / 48000, rounded down to 2730, less the 56 bits of the 7-byte
        // header.
        const EncodedFrame e = EncodeMonoFrame(main, hyper, signal.data() + i * 1024, 2674, lsf);
        HeaderFields h = Mono128k();
        // The CRC covers the payload alone and is a header field, so the payload has to be encoded
        // before the header can be written.
        h.crc = Crc16(e.payload.data(), static_cast<int32_t>(e.payload.size()));
        std::vector<uint8_t> frame = WriteFrameHeader(h);
        frame.insert(frame.end(), e.payload.begin(), e.payload.end());
        frames.push_back(frame);
    }
    DestroyNeuralCodec(&main, &hyper);
    return frames;
}

// Opens the decoder through the host's driver and feeds it one packet per Decode call. The plug-in
// must be loaded first, or the lookup by name has nothing to find.
struct Session {
    std::unique_ptr<tornel::DecoderSession> s;
    explicit Session(const char* model) {
        const FFExternalDecoder* d = tornel::findExternalDecoder("libav3adec");
        AVDictionary* options = nullptr;
        // With a null model the dictionary stays null and the decoder keeps its own default for
        // the option.
        if (model) av_dict_set(&options, "av3a_model", model, 0);
        std::string error;
        // A constructor cannot use ASSERT, which returns from the function, so a failed open is
        // recorded and execution goes on.
        EXPECT_EQ(tornel::DecoderSession::open(d, nullptr, options, &s, &error), 0) << error;
        av_dict_free(&options);
    }
    // Appends the decoded frames to out without clearing it, so results add up over several calls;
    // a negative return is the driver's error.
    int Decode(const std::vector<uint8_t>& bytes, std::vector<tornel::FramePtr>* out) {
        AVPacket* pkt = av_packet_alloc();
        // The packet's size is exactly that of the bytes given, which lets the tests present a cut
        // frame as such.
        av_new_packet(pkt, static_cast<int>(bytes.size()));
        std::memcpy(pkt->data, bytes.data(), bytes.size());
        const int r = s->decode(pkt, [&](tornel::FramePtr frame) {
            out->push_back(std::move(frame));
            return 0;
        });
        av_packet_free(&pkt);
        return r;
    }
};

class Av3aPlugin : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no case runs without the library.
    void SetUp() override { ASSERT_NE(LoadPlugin(), nullptr) << dlerror(); }
};

TEST_F(Av3aPlugin, RegistersTheCodecAndTheDecoder) {
    Orvia::ICodecPlugin* plugin = codecPluginManager::findCodecPlugin("av3a");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(static_cast<int>(plugin->getCodecId()), 88090);
    const FFExternalDecoder* d = tornel::findExternalDecoder("libav3adec");
    ASSERT_NE(d, nullptr);
    // Compares addresses: the registry and the plug-in must hand out the same descriptor, not
    // equal copies.
    EXPECT_EQ(&d->p, plugin->getAVCodecItem());
    EXPECT_EQ(d->p.type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(d->p.capabilities, 0x402);
    EXPECT_EQ(d->p.sample_fmts[0], AV_SAMPLE_FMT_S16P);
    // AV_SAMPLE_FMT_NONE ends the list, so planar 16-bit is the only format offered.
    EXPECT_EQ(d->p.sample_fmts[1], AV_SAMPLE_FMT_NONE);
    EXPECT_EQ(d->caps_internal, 3);
    EXPECT_STREQ(d->p.long_name, "Audio Vivid decoder");
    // dlsym takes the exact symbol name, so these functions must be exported with unmangled C
    // names.
    EXPECT_NE(dlsym(LoadPlugin(), "Avs3DecoderLibCreate"), nullptr) << "the library's interface is exported";
    EXPECT_NE(dlsym(LoadPlugin(), "getAV3ADecoder"), nullptr);
}

TEST_F(Av3aPlugin, DecodesPacketsIntoFramesWithMetadata) {
    const std::string model = ModelPath();
    const auto frames = MonoFrames(model, 3);
    Session session(model.c_str());
    // Two frames in one packet, then one more.
    std::vector<uint8_t> packet = frames[0];
    packet.insert(packet.end(), frames[1].begin(), frames[1].end());
    std::vector<tornel::FramePtr> out;
    ASSERT_GE(session.Decode(packet, &out), 0);
    ASSERT_GE(session.Decode(frames[2], &out), 0);
    ASSERT_EQ(out.size(), 3u);

    // The same frames through the library directly.
    Avs3DecoderLibHandle* h = nullptr;
    // One handle runs through all three frames in order, as the session did, so both paths decode
    // the same sequence.
    ASSERT_EQ(Avs3DecoderLibCreate(&h, frames[0].data(), model.c_str()), 0);
    std::vector<int16_t> pcm(1024);
    std::vector<uint8_t> md(AVS3_METADATA_RECORD_BYTES);
    for (size_t i = 0; i < out.size(); ++i) {
        const AVFrame* f = out[i].get();
        EXPECT_EQ(f->nb_samples, 1024);
        EXPECT_EQ(f->format, AV_SAMPLE_FMT_S16P);
        EXPECT_EQ(f->sample_rate, 48000);
        EXPECT_EQ(f->ch_layout.nb_channels, 1);
        ASSERT_NE(f->opaque_ref, nullptr);
        EXPECT_EQ(f->opaque_ref->size, static_cast<size_t>(AVS3_METADATA_RECORD_BYTES));
        int16_t shift, bytes;
        ASSERT_EQ(Avs3DecoderLibParseHeader(h, frames[i].data(), &shift, &bytes), 0);
        // The library takes the payload without its header, hence the 7 bytes skipped after
        // ParseHeader has read them.
        ASSERT_EQ(Avs3DecoderLibProcess(h, frames[i].data() + 7, pcm.data(), md.data()), 0);
        // 2048 bytes are the 1024 samples of the single channel at 2 bytes each.
        EXPECT_EQ(std::memcmp(f->data[0], pcm.data(), 2048), 0) << i;
        EXPECT_EQ(std::memcmp(f->opaque_ref->data, md.data(), md.size()), 0);
    }
    Avs3DecoderLibClose(&h);
    std::remove(model.c_str());
}

TEST_F(Av3aPlugin, RefusesShortPacketsTheDefaultModelAndBadCrcs) {
    const std::string model = ModelPath();
    const auto frames = MonoFrames(model, 1);
    std::vector<tornel::FramePtr> out;
    {
        Session unset(nullptr);  // "av3a_model" left at "model.bin"
        EXPECT_LT(unset.Decode(frames[0], &out), 0);
    }
    Session session(model.c_str());
    // Eight bytes are a whole header and a single payload byte.
    EXPECT_LT(session.Decode(std::vector<uint8_t>(frames[0].begin(), frames[0].begin() + 8), &out), 0);
    std::vector<uint8_t> bad = frames[0];
    // Byte 20 is payload byte 13, so the header stays intact and one flipped bit makes the payload
    // disagree with its stored CRC.
    bad[20] ^= 0x40;
    EXPECT_LT(session.Decode(bad, &out), 0);
    std::vector<uint8_t> truncated(frames[0].begin(), frames[0].end() - 1);
    EXPECT_LT(session.Decode(truncated, &out), 0);
    EXPECT_TRUE(out.empty());
    // The same session must still decode a good frame after three refusals, and out, empty until
    // now, gains just that one.
    ASSERT_GE(session.Decode(frames[0], &out), 0);
    EXPECT_EQ(out.size(), 1u);
    std::remove(model.c_str());
}

struct PluginModeCase {
    StreamMode mode;
    // For the Foa, Hoa2 and Hoa3 cases this is (order + 1) squared: 4, 9 and 16.
    int channels;
};

class Av3aPluginModes : public ::testing::TestWithParam<PluginModeCase> {
protected:
    void SetUp() override { ASSERT_NE(LoadPlugin(), nullptr) << dlerror(); }
};

// Our encoder's streams, made and decoded with the default model, through the
// host's FFmpeg layer: one frame per channel layout, 1024 samples a channel,
// channels in the stream's order, within the quantisers' predicted noise.
TEST_P(Av3aPluginModes, StreamsDecodeThroughTheHost) {
    const PluginModeCase mc = GetParam();
    const int count = 5;
    const TestStream s = BuildStream(mc.mode, orvia_test::sourcePath(AV3A_DEFAULT_MODEL), count);
    ASSERT_EQ(s.frames.size(), static_cast<size_t>(count));
    // The path is a temporary string, which is enough because av_dict_set copies the value within
    // the constructor.
    Session session(orvia_test::sourcePath(AV3A_DEFAULT_MODEL).c_str());
    std::vector<tornel::FramePtr> out;
    // Frames 0 and 1 share a packet, the others come one by one.
    std::vector<uint8_t> packet = s.frames[0];
    packet.insert(packet.end(), s.frames[1].begin(), s.frames[1].end());
    ASSERT_GE(session.Decode(packet, &out), 0);
    for (int i = 2; i < count; ++i) ASSERT_GE(session.Decode(s.frames[static_cast<size_t>(i)], &out), 0) << i;
    ASSERT_EQ(out.size(), static_cast<size_t>(count));
    std::vector<std::vector<int16_t>> planar;
    for (const auto& f : out) {
        EXPECT_EQ(f->nb_samples, 1024);
        EXPECT_EQ(f->format, AV_SAMPLE_FMT_S16P);
        EXPECT_EQ(f->sample_rate, 48000);
        // Fatal, because the copy below reads this many planes.
        ASSERT_EQ(f->ch_layout.nb_channels, mc.channels);
        ASSERT_NE(f->opaque_ref, nullptr);
        std::vector<int16_t> p(static_cast<size_t>(1024 * mc.channels));
        // Channel c lands at p[c * 1024]. The planes come from extended_data because AVFrame's
        // data array has only 8 pointers, too few for the 9 and 16 channel cases.
        for (int c = 0; c < mc.channels; ++c)
            std::memcpy(p.data() + c * 1024, f->extended_data[c], 2048);
        planar.push_back(p);
    }
    if (!s.objectGainCodes.empty()) {
        Avs3MetaDataStructure record;
        // Copying the bytes into a real structure avoids reading the buffer through a cast
        // pointer. Only the last frame's record is checked, where a gain code of 127 must give
        // 6.0.
        std::memcpy(&record, out.back()->opaque_ref->data, sizeof(record));
        ASSERT_EQ(record.numDynamicObjects, static_cast<int16_t>(s.objectGainCodes.size()));
        for (size_t o = 0; o < s.objectGainCodes.size(); ++o)
            EXPECT_FLOAT_EQ(record.dynamicObjects[o].objectGain, s.objectGainCodes[o] * 6.0f / 127.0f);
    }
    const Measured m = Measure(s, planar);
    // The result may fall 3 dB short of the prediction, but the fixed floor below still holds:
    // with 31 dB predicted, 29 dB would pass here and fail there.
    EXPECT_GE(m.snrDb, m.predictedDb - 3.0);
    EXPECT_GT(m.snrDb, 30.0);
    if (!s.silentChannels.empty()) {
        EXPECT_LT(m.silentRms, 0.5);
    }
    std::printf("%s through the plug-in: SNR %.1f dB (predicted %.1f dB)\n", StreamModeName(mc.mode), m.snrDb,
                m.predictedDb);
}

// The last argument names each case after its mode; gtest needs these names to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryMode, Av3aPluginModes,
    ::testing::Values(PluginModeCase{StreamMode::Mono, 1}, PluginModeCase{StreamMode::StereoMs, 2}, PluginModeCase{StreamMode::StereoMcr, 2},
                      PluginModeCase{StreamMode::Surround51, 6}, PluginModeCase{StreamMode::BedAndObjects, 4},
                      PluginModeCase{StreamMode::Objects3, 3}, PluginModeCase{StreamMode::Foa, 4},
                      PluginModeCase{StreamMode::Hoa2, 9}, PluginModeCase{StreamMode::Hoa3, 16},
                      PluginModeCase{StreamMode::Hoa3Directional, 16}),
    [](const ::testing::TestParamInfo<PluginModeCase>& info) { return std::string(StreamModeName(info.param.mode)); });

}  // namespace
