// Streams of every coding mode from the test encoder through the library's
// interface: frame and sample counts, channel order and the error against
// the encoder's input within what its quantisers predict.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "avs3_decoder.h"
#include "avs3_vector.h"
#include "av3a_test_encoder/avs3_model_writer.h"
#include "av3a_test_encoder/avs3_stream.h"

using namespace av3a_test;

namespace {

// The test model written to a temporary file; an empty path (and no file)
// when it cannot be written whole.
std::string ModesModelPath() {
    // The process id keeps test processes that run side by side from writing the same file. Within
    // one process the name repeats, so a test removes the file when it is done and the next one
    // writes it again.
    const std::string path = ::testing::TempDir() + "/av3a_modes_model_" + std::to_string(getpid()) + ".bin";
    const std::vector<uint8_t> bytes = TestModelFile();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return {};
    const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed after a short write too. Its
    // result counts because buffered bytes may only reach the disk, and fail to, at this point.
    if (fclose(f) != 0 || !written) {
        std::remove(path.c_str());
        return {};
    }
    return path;
}

// One coding mode with what its stream must look like. The channel count is checked against both
// the encoder's stream and the decoder's configuration, the header length against the stream and
// each parsed header.
struct ModeCase {
    StreamMode mode;
    int channels;
    int headerBytes;
    // Every non-silent channel at least this (below the quantisers'
    // prediction: the LFE's 20 bytes, the first-order X channel's small
    // share of the sources).
    double floorDb;
};

class Avs3Modes : public ::testing::TestWithParam<ModeCase> {};

// Each frame goes through header parsing and then decoding on a single handle, because the lapped
// transform carries state from one frame to the next. The output is collected by channel and
// measured against the encoder's input once all frames are through.
TEST_P(Avs3Modes, DecodeWithinTheQuantiserNoise) {
    const ModeCase mc = GetParam();
    const std::string model = ModesModelPath();
    ASSERT_FALSE(model.empty()) << "cannot write the test model under " << ::testing::TempDir();
    const int frames = 6;
    const TestStream s = BuildStream(mc.mode, model, frames);
    ASSERT_EQ(s.frames.size(), static_cast<size_t>(frames)) << "the encoder could not fit a frame";
    EXPECT_EQ(s.channels, mc.channels);
    EXPECT_EQ(s.headerBytes, mc.headerBytes);
    std::vector<uint8_t> first = s.frames[0];
    // The resize cuts the frame, or pads it with zeros, to the fixed length handed over as a
    // header.
    first.resize(AVS3_MAX_HEADER_BYTES, 0);
    Avs3DecoderLibHandle* h = nullptr;
    ASSERT_EQ(Avs3DecoderLibCreate(&h, first.data(), model.c_str()), 0);
    Avs3DecoderLibConfig cfg;
    Avs3DecoderLibGetConfig(h, &cfg);
    EXPECT_EQ(cfg.numChsOutput, mc.channels);
    EXPECT_EQ(cfg.sampleRate, 48000);
    std::vector<std::vector<int16_t>> planar;
    // One record buffer serves all frames, so the object checks after the loop see what the calls
    // up to the last frame left in it.
    std::vector<uint8_t> md(AVS3_METADATA_RECORD_BYTES);
    for (const auto& frame : s.frames) {
        std::vector<uint8_t> header(frame.begin(), frame.begin() + s.headerBytes);
        header.resize(AVS3_MAX_HEADER_BYTES, 0);
        int16_t shift = 0, bytes = 0;
        ASSERT_EQ(Avs3DecoderLibParseHeader(h, header.data(), &shift, &bytes), 0);
        // The shift is how far the header falls short of 9 bytes: a 7-byte header gives 2, a
        // 9-byte one gives 0.
        EXPECT_EQ(9 - shift, s.headerBytes);
        // Header and payload must account for the whole frame, so a wrong bitrate or length shows
        // up here before any sample is compared.
        ASSERT_EQ(static_cast<size_t>(bytes) + static_cast<size_t>(s.headerBytes), frame.size());
        std::vector<int16_t> pcm(static_cast<size_t>(1024 * mc.channels));
        ASSERT_EQ(Avs3DecoderLibProcess(h, frame.data() + s.headerBytes, pcm.data(), md.data()), 0);
        std::vector<int16_t> p(pcm.size());
        // The decoder interleaves its channels, while the measurement takes them one after
        // another. With two channels, sample 3 of channel 1 moves from pcm[7] to p[1027].
        for (int c = 0; c < mc.channels; ++c)
            for (int t = 0; t < 1024; ++t) p[static_cast<size_t>(c * 1024 + t)] = pcm[static_cast<size_t>(t * mc.channels + c)];
        planar.push_back(p);
    }
    if (!s.objectGainCodes.empty()) {
        Avs3MetaDataStructure record;
        // The record arrives as plain bytes; copying it into a real structure avoids reading it
        // through a cast pointer.
        std::memcpy(&record, md.data(), sizeof(record));
        EXPECT_EQ(record.hasDynamicMetadata, 1);
        ASSERT_EQ(record.numDynamicObjects, static_cast<int16_t>(s.objectGainCodes.size()));
        for (size_t o = 0; o < s.objectGainCodes.size(); ++o) {
            // Gain codes map linearly, with code 127 giving 6.0 and code 0 giving 0. The
            // importance expected is 3 for the first object and 4 for the second, so swapped
            // objects would be noticed.
            EXPECT_FLOAT_EQ(record.dynamicObjects[o].objectGain, s.objectGainCodes[o] * 6.0f / 127.0f) << o;
            EXPECT_EQ(record.dynamicObjects[o].objectImportance, static_cast<int16_t>(3 + o));
        }
    }
    const Measured m = Measure(s, planar);
    // The 3 dB of room allow about twice the predicted noise power.
    EXPECT_GE(m.snrDb, m.predictedDb - 3.0) << StreamModeName(mc.mode);
    // The overall figure can hide one bad channel behind louder ones, hence a floor for each.
    // Channels whose figure is exactly 0 are skipped.
    for (int c = 0; c < mc.channels; ++c)
        if (m.channelSnrDb[static_cast<size_t>(c)] != 0) {
            EXPECT_GE(m.channelSnrDb[static_cast<size_t>(c)], mc.floorDb) << "channel " << c;
        }
    if (!s.silentChannels.empty()) {
        EXPECT_LT(m.silentRms, 0.5);
    }
    std::printf("%s: SNR %.1f dB (predicted %.1f dB), channels:", StreamModeName(mc.mode), m.snrDb, m.predictedDb);
    for (double v : m.channelSnrDb) std::printf(" %.1f", v);
    std::printf(", silent RMS %.2f\n", m.silentRms);
    Avs3DecoderLibClose(&h);
    std::remove(model.c_str());
}

// The decoder's vector forms for wider machines (FFT, DCT-IV, the
// transforms' loops, the envelope, the network's phases, the CDF numbers)
// decode every sample of every mode as the forms built for any machine.
TEST_P(Avs3Modes, WiderFormsDecodeTheSameSamples) {
    const ModeCase mc = GetParam();
    const std::string model = ModesModelPath();
    ASSERT_FALSE(model.empty()) << "cannot write the test model under " << ::testing::TempDir();
    const TestStream s = BuildStream(mc.mode, model, 4);
    ASSERT_EQ(s.frames.size(), 4u);
    std::vector<int16_t> decoded[2];
    for (int form = 0; form < 2; ++form) {
        // The form is chosen before the decoder is created, so a pass runs in one form from start
        // to end. The returned lane count only labels failures.
        const int lanes = Avs3FftWideForm(form == 0 ? 0 : 2);
        SCOPED_TRACE("up to " + std::to_string(lanes) + " lanes");
        std::vector<uint8_t> first = s.frames[0];
        first.resize(AVS3_MAX_HEADER_BYTES, 0);
        // A new decoder for each pass keeps the first pass's overlap and other state out of the
        // second.
        Avs3DecoderLibHandle* h = nullptr;
        ASSERT_EQ(Avs3DecoderLibCreate(&h, first.data(), model.c_str()), 0);
        std::vector<uint8_t> md(AVS3_METADATA_RECORD_BYTES);
        for (const auto& frame : s.frames) {
            std::vector<uint8_t> header(frame.begin(), frame.begin() + s.headerBytes);
            header.resize(AVS3_MAX_HEADER_BYTES, 0);
            int16_t shift = 0, bytes = 0;
            ASSERT_EQ(Avs3DecoderLibParseHeader(h, header.data(), &shift, &bytes), 0);
            std::vector<int16_t> pcm(static_cast<size_t>(1024 * mc.channels));
            ASSERT_EQ(Avs3DecoderLibProcess(h, frame.data() + s.headerBytes, pcm.data(), md.data()), 0);
            decoded[form].insert(decoded[form].end(), pcm.begin(), pcm.end());
        }
        Avs3DecoderLibClose(&h);
    }
    // The setting belongs to no handle and outlasts the decoders, so the test ends with the wider
    // forms selected for whatever runs next.
    Avs3FftWideForm(2);
    // The comparison is exact, without a tolerance: a single sample off by one fails it.
    EXPECT_EQ(decoded[0], decoded[1]);
    std::remove(model.c_str());
}

// The values are mode, channels, header bytes and floor in dB. Ambisonics of order n has (n + 1)^2
// channels, hence 4, 9 and 16. The mode's name becomes part of the test's name, so it must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    EveryMode, Avs3Modes,
    ::testing::Values(ModeCase{StreamMode::Mono, 1, 7, 60}, ModeCase{StreamMode::StereoMs, 2, 7, 60}, ModeCase{StreamMode::StereoMcr, 2, 7, 20},
                      ModeCase{StreamMode::Surround51, 6, 7, 25}, ModeCase{StreamMode::BedAndObjects, 4, 9, 60},
                      ModeCase{StreamMode::Objects3, 3, 8, 60}, ModeCase{StreamMode::Foa, 4, 7, 30},
                      ModeCase{StreamMode::Hoa2, 9, 7, 25}, ModeCase{StreamMode::Hoa3, 16, 7, 25},
                      ModeCase{StreamMode::Hoa3Directional, 16, 7, 50}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(StreamModeName(info.param.mode)); });

}  // namespace
