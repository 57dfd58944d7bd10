// The library's outer interface: creation, per-frame header and payload,
// CRC, refusals, configuration, WAV helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_decoder.h"
#include "av3a_test_encoder/avs3_encoder.h"
#include "av3a_test_encoder/avs3_model_writer.h"

using namespace av3a_test;

namespace {

// Writes the bytes as they are and returns the path for the library to open. The file stays until
// the caller removes it.
std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    // One file per process: CTest runs the cases side by side.
    const std::string path = ::testing::TempDir() + "/" + std::to_string(getpid()) + "_" + name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

// Writes the fields as header bits and brings them to 9 bytes, zeros behind a shorter header.
// Callers pass data() of the returned temporary, which is valid only until the end of that call's
// full expression.
std::vector<uint8_t> Header(HeaderFields h) {
    std::vector<uint8_t> bytes = WriteFrameHeader(h);
    bytes.resize(9, 0);
    return bytes;
}

// The base the other cases change field by field. At 128 kbit/s a frame of 1024 samples at 48000
// Hz has 128000 * 1024 / 48000 = 2730 whole bits. The meaning of bitrateIndex depends on the
// channel layout: 8 is 128 kbit/s here and 192 kbit/s in stereo.
HeaderFields Mono128k() {
    HeaderFields h;
    h.profile = 0, h.channelIndex = 0, h.fsIndex = 2, h.bitrateIndex = 8;
    return h;
}

// Encodes a sine frame by frame, decodes it through the outer interface and measures the error,
// then gives the same handle a wrong CRC, a changed layout and a broken header in turn.
TEST(Avs3Lib, MonoStreamThroughTheInterface) {
    const std::string model = WriteFile("av3a_model.bin", TestModelFile());
    Avs3DecoderLibHandle* h = nullptr;
    ASSERT_EQ(Avs3DecoderLibCreate(&h, Header(Mono128k()).data(), model.c_str()), 0);
    ASSERT_NE(h, nullptr);
    Avs3DecoderLibConfig cfg;
    Avs3DecoderLibGetConfig(h, &cfg);
    EXPECT_EQ(cfg.sampleRate, 48000);
    EXPECT_EQ(cfg.numChsOutput, 1);
    const int n = 1024;
    // Six blocks of signal for four coded frames, which leaves samples behind the last one.
    std::vector<float> signal(6 * n);
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>(2500.0 * std::sin(0.05 * i));
    const int16_t lsf[7] = {1, 2, 3, 4, 5, 6, 7};
    std::vector<int16_t> pcm(n);
    // Filled with 0xEE so that the zeros looked for after decoding must have been written by the
    // library.
    std::vector<uint8_t> metadata(AVS3_METADATA_RECORD_BYTES, 0xEE);
    for (int f = 0; f < 4; ++f) {
        // The encoder borrows the neural codecs of the open decoder, so both sides work from the
        // same model. 2674 is what the frame's 2730 bits leave after a 56 bit header.
        const EncodedFrame e =
            EncodeMonoFrame(h->decoder->neuralCodec, h->decoder->neuralHyperCodec, signal.data() + f * n, 2674, lsf);
        ASSERT_FALSE(e.payload.empty());
        HeaderFields hf = Mono128k();
        // The CRC covers the payload but stands in the header, so the payload is encoded first and
        // the header written after it.
        hf.crc = Crc16(e.payload.data(), static_cast<int32_t>(e.payload.size()));
        int16_t shift = -1, bytes = -1;
        ASSERT_EQ(Avs3DecoderLibParseHeader(h, Header(hf).data(), &shift, &bytes), 0);
        // The 56 header bits take 7 of the 9 bytes handed over, which leaves 2.
        EXPECT_EQ(shift, 2);
        EXPECT_EQ(bytes, static_cast<int16_t>(e.payload.size()));
        EXPECT_EQ(bytes, 335);  // ceil((2730 - 56) / 8)
        ASSERT_EQ(Avs3DecoderLibProcess(h, e.payload.data(), pcm.data(), metadata.data()), 0);
        EXPECT_EQ(metadata[0], 0);  // hasStaticMetadata 0, record cleared at creation
        EXPECT_EQ(metadata[100], 0);
        // Frame 0 has no earlier frame behind it in the decoder, so the error is measured from
        // frame 1 on.
        if (f == 0) continue;
        double err = 0, pow = 0;
        for (int t = 0; t < n; ++t) {
            // Sample t of frame f is held against signal position f * 1024 + t, so a decoder that
            // added a delay would fail here as well.
            err += std::pow(pcm[static_cast<size_t>(t)] - signal[static_cast<size_t>(f * n + t)], 2);
            pow += std::pow(signal[static_cast<size_t>(f * n + t)], 2);
        }
        // Above 40 dB the noise has less than a ten-thousandth of the signal's power. For a sine
        // of amplitude 2500 that is a mean square error below 312.5, about 18 steps rms.
        EXPECT_GT(10 * std::log10(pow / err), 40.0) << f;
    }
    // A payload that fails its CRC: -1, nothing written.
    const EncodedFrame e = EncodeMonoFrame(h->decoder->neuralCodec, h->decoder->neuralHyperCodec, signal.data(), 2674, lsf);
    HeaderFields hf = Mono128k();
    // The payload is intact and only the CRC in the header is off by one bit, so nothing but the
    // check itself can refuse the frame.
    hf.crc = static_cast<uint16_t>(Crc16(e.payload.data(), 335) ^ 1);
    int16_t shift, bytes;
    ASSERT_EQ(Avs3DecoderLibParseHeader(h, Header(hf).data(), &shift, &bytes), 0);
    // Marker values: the loops below find them unchanged if the refused frame wrote to neither
    // buffer.
    std::fill(pcm.begin(), pcm.end(), 77);
    std::fill(metadata.begin(), metadata.end(), 0x55);
    EXPECT_EQ(Avs3DecoderLibProcess(h, e.payload.data(), pcm.data(), metadata.data()), -1);
    for (int16_t v : pcm) ASSERT_EQ(v, 77);
    for (uint8_t v : metadata) ASSERT_EQ(v, 0x55);
    // A header that changes the channel count is refused and so is its frame.
    HeaderFields stereo = Mono128k();
    stereo.channelIndex = 1;
    EXPECT_EQ(Avs3DecoderLibParseHeader(h, Header(stereo).data(), &shift, &bytes), -1);
    // The refused header must leave the decoder as it was set up, with one channel.
    EXPECT_EQ(h->decoder->numChannels, 1);
    EXPECT_EQ(Avs3DecoderLibProcess(h, e.payload.data(), pcm.data(), metadata.data()), -1);
    // A broken header too.
    HeaderFields broken = Mono128k();
    broken.syncWord = 0x123;
    EXPECT_EQ(Avs3DecoderLibParseHeader(h, Header(broken).data(), &shift, &bytes), -1);
    // Close takes the address of the handle, so that it can set the caller's pointer to null.
    EXPECT_EQ(Avs3DecoderLibClose(&h), 0);
    EXPECT_EQ(h, nullptr);
    std::remove(model.c_str());
}

TEST(Avs3Lib, CreationRefusals) {
    const std::string model = WriteFile("av3a_model2.bin", TestModelFile());
    std::vector<uint8_t> cut = TestModelFile();
    cut.resize(cut.size() / 2);
    const std::string truncated = WriteFile("av3a_truncated.bin", cut);
    // Starts as a value that is not null, so the null found after a refusal must come from Create.
    // It is only a marker and must not be used as a handle.
    Avs3DecoderLibHandle* h = reinterpret_cast<Avs3DecoderLibHandle*>(&h);
    EXPECT_EQ(Avs3DecoderLibCreate(&h, Header(Mono128k()).data(), "/nonexistent/model.bin"), -1);
    EXPECT_EQ(h, nullptr);
    // The file opens but ends halfway, which exercises a failure while the model is being read
    // rather than when it is opened.
    EXPECT_EQ(Avs3DecoderLibCreate(&h, Header(Mono128k()).data(), truncated.c_str()), -1);
    EXPECT_EQ(h, nullptr);
    HeaderFields bad = Mono128k();
    bad.codecId = 3;
    // The model is a good one here, so the refusal can only come from the header.
    EXPECT_EQ(Avs3DecoderLibCreate(&h, Header(bad).data(), model.c_str()), -1);
    HeaderFields mc = Mono128k();
    mc.channelIndex = 2;  // 5.1 at 192 kbit/s
    mc.bitrateIndex = 0;
    ASSERT_EQ(Avs3DecoderLibCreate(&h, Header(mc).data(), model.c_str()), 0);
    Avs3DecoderLibConfig cfg;
    Avs3DecoderLibGetConfig(h, &cfg);
    EXPECT_EQ(cfg.numChsOutput, 6);
    // Counted from 0: the low-frequency channel is the fourth of the six.
    EXPECT_EQ(h->decoder->mcData->lfeIndex, 3);
    Avs3DecoderLibClose(&h);
    EXPECT_EQ(h, nullptr);
    std::remove(model.c_str());
    std::remove(truncated.c_str());
}

TEST(Avs3Lib, StereoMcrFromTheBitrateAndObjectShift) {
    const std::string model = WriteFile("av3a_model3.bin", TestModelFile());
    // Both rates are low ones for each channel, but only the lower turns MCR on, so the pair pins
    // down where the switch lies.
    for (uint32_t col : {1u, 2u}) {  // 32000 and 48000 bit/s
        HeaderFields st = Mono128k();
        st.channelIndex = 1;
        st.bitrateIndex = col;
        Avs3DecoderLibHandle* h = nullptr;
        ASSERT_EQ(Avs3DecoderLibCreate(&h, Header(st).data(), model.c_str()), 0);
        EXPECT_EQ(h->decoder->stereoData->isMcr, col == 1 ? 1 : 0);
        EXPECT_EQ(h->decoder->cores[0]->isLowRate, 1);  // 16 or 24 kbit/s per channel
        Avs3DecoderLibClose(&h);
    }
    HeaderFields obj;
    // A stream of objects without a bed, whose header is longer than the mono one.
    obj.profile = 1, obj.bedType = 0, obj.objects = 1, obj.objectBitrateIndex = 8;
    Avs3DecoderLibHandle* h = nullptr;
    ASSERT_EQ(Avs3DecoderLibCreate(&h, Header(obj).data(), model.c_str()), 0);
    int16_t shift = -1, bytes = -1;
    ASSERT_EQ(Avs3DecoderLibParseHeader(h, Header(obj).data(), &shift, &bytes), 0);
    // This header has 64 bits, 8 of the 9 bytes, so 1 is left.
    EXPECT_EQ(shift, 1);
    // 2730 - 64 = 2666 bits are 333.25 bytes, and a begun byte counts whole: 334.
    EXPECT_EQ(bytes, static_cast<int16_t>(std::ceil((2730 - 64) / 8.0)));
    Avs3DecoderLibClose(&h);
    std::remove(model.c_str());
}

// Every failure of the WAV writer reaches its caller: a header that cannot
// be written (a full device), samples that cannot be written, a file that
// cannot be sought (a pipe) or that grew past what a header can describe.
TEST(Avs3Lib, WavWriteFailuresAreReported) {
    // Writes to /dev/full fail for lack of space. A header of 44 bytes would fit in the stream's
    // buffer without an error, so the failure shows only if the writer pushes it out before it
    // returns.
    EXPECT_EQ(WriteWavHeader("/dev/full", 2, 48000), nullptr);
    std::vector<int16_t> pcm(2 * 1024, 3);
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // 1024 samples of 2 channels are 4096 bytes; the error has to be seen within the call and not
    // at fclose.
    EXPECT_EQ(WriteSynthData(pcm.data(), full, 2, 1024), -1);
    fclose(full);
    EXPECT_EQ(WriteSynthData(pcm.data(), nullptr, 2, 1024), -1);
    EXPECT_EQ(SynthWavHeader(nullptr), -1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // From here on the stream owns fds[1], and fclose closes it. fds[0] is closed by hand, and
    // last, because writing to a pipe that has no reader raises SIGPIPE.
    FILE* pipeEnd = fdopen(fds[1], "wb");
    ASSERT_NE(pipeEnd, nullptr);
    EXPECT_EQ(SynthWavHeader(pipeEnd), -1);
    fclose(pipeEnd);
    close(fds[0]);
    // A position past 4 GiB (nothing is written there: the file stays sparse
    // and small) has sizes no header can hold; the header is left at zero.
    const std::string path = ::testing::TempDir() + "/av3a_big_" + std::to_string(getpid()) + ".wav";
    FILE* f = WriteWavHeader(path.c_str(), 2, 48000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(WriteSynthData(pcm.data(), f, 2, 1024), 0);
    // The cast comes before the shift, as 5 << 30 does not fit in an int. The position is
    // 5368709120, above the 4294967295 that a 32-bit size can hold.
    ASSERT_EQ(fseeko(f, off_t(5) << 30, SEEK_SET), 0);
    EXPECT_EQ(SynthWavHeader(f), -1);
    fclose(f);
    f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> b(44);
    ASSERT_EQ(fread(b.data(), 1, 44, f), 44u);
    fclose(f);
    // The four bytes of the RIFF size or-ed together give 0 only if each of them is 0.
    EXPECT_EQ(b[4] | b[5] | b[6] | b[7], 0);
    std::remove(path.c_str());
}

// Two blocks of 1024 stereo samples are 2 * 4096 = 8192 bytes. The sizes are not known when the
// header is first written, so SynthWavHeader has to come after the last samples and before fclose.
TEST(Avs3Lib, WavFileSizes) {
    const std::string path = ::testing::TempDir() + "/av3a_out_" + std::to_string(getpid()) + ".wav";
    FILE* f = WriteWavHeader(path.c_str(), 2, 48000);
    ASSERT_NE(f, nullptr);
    std::vector<int16_t> pcm(2 * 1024, 3);
    EXPECT_EQ(WriteSynthData(pcm.data(), f, 2, 1024), 0);
    EXPECT_EQ(WriteSynthData(pcm.data(), f, 2, 1024), 0);
    EXPECT_EQ(SynthWavHeader(f), 0);
    fclose(f);
    f = fopen(path.c_str(), "rb");
    std::vector<uint8_t> b(44);
    ASSERT_EQ(fread(b.data(), 1, 44, f), 44u);
    fclose(f);
    // The top byte is made unsigned before the shift: as an int, a value from 128 up would run
    // into the sign bit. It also makes the whole result unsigned.
    auto u32 = [&](int o) { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | static_cast<uint32_t>(b[o + 3]) << 24; };
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32(4), 36u + 8192u);
    EXPECT_EQ(u32(24), 48000u);
    // Bytes per second: 48000 samples of 2 channels with 2 bytes each, 192000.
    EXPECT_EQ(u32(28), 48000u * 4);
    EXPECT_EQ(u32(40), 8192u);
    EXPECT_EQ(WriteWavHeader("/nonexistent/dir/x.wav", 1, 8000), nullptr);
    // An array and not a pointer to a literal, because toUpper changes the text in place.
    char text[] = "av3a Model.bin";
    toUpper(text);
    EXPECT_STREQ(text, "AV3A MODEL.BIN");
    uint8_t src[4] = {1, 2, 3, 4}, dst[4] = {};
    // Copies three of the four bytes; dst[3] still being 0 shows that the copy ends at the count.
    MvByte2Byte(src, dst, 3);
    EXPECT_EQ(dst[2], 3);
    EXPECT_EQ(dst[3], 0);
    std::remove(path.c_str());
}

TEST(Avs3Lib, StereoMidSideStreamThroughTheInterface) {
    const std::string model = WriteFile("av3a_model_st.bin", TestModelFile());
    HeaderFields hf = Mono128k();
    hf.channelIndex = 1;
    hf.bitrateIndex = 8;  // 192 kbit/s: no bandwidth extension, no MCR
    Avs3DecoderLibHandle* h = nullptr;
    ASSERT_EQ(Avs3DecoderLibCreate(&h, Header(hf).data(), model.c_str()), 0);
    // The frames below are encoded as plain mid/side, so the header must have put the decoder in
    // that mode; otherwise the payload would be read by other rules.
    ASSERT_EQ(h->decoder->stereoData->isMcr, 0);
    ASSERT_EQ(h->decoder->cores[0]->bwePresent, 0);
    const int n = 1024, frames = 4;
    std::vector<float> left((frames + 1) * n), right((frames + 1) * n);
    for (size_t i = 0; i < left.size(); ++i) {
        // Both channels share the tone at 0.03 with different phase and level, and each has a tone
        // of its own. Swapped or mixed channels would therefore show as a large error.
        left[i] = static_cast<float>(2500.0 * std::sin(0.03 * i) + 400.0 * std::sin(0.5 * i));
        right[i] = static_cast<float>(900.0 * std::sin(0.03 * i + 0.3) + 700.0 * std::sin(0.21 * i));
    }
    const int16_t lsfL[7] = {1, 2, 3, 4, 5, 6, 7}, lsfR[7] = {40, 30, 20, 10, 8, 4, 2};
    std::vector<int16_t> pcm(2 * n);
    std::vector<uint8_t> md(AVS3_METADATA_RECORD_BYTES);
    for (int f = 0; f < frames; ++f) {
        // The bit budget comes from the open decoder instead of a number worked out here, so
        // encoder and decoder agree on the frame's length.
        const EncodedFrame e = EncodeStereoMsFrame(h->decoder->neuralCodec, h->decoder->neuralHyperCodec,
                                                   left.data() + f * n, right.data() + f * n,
                                                   h->decoder->bitsPerFrame, lsfL, lsfR, 5);
        ASSERT_FALSE(e.payload.empty()) << f;
        hf.crc = Crc16(e.payload.data(), static_cast<int32_t>(e.payload.size()));
        int16_t shift, bytes;
        ASSERT_EQ(Avs3DecoderLibParseHeader(h, Header(hf).data(), &shift, &bytes), 0);
        ASSERT_EQ(bytes, static_cast<int16_t>(e.payload.size()));
        ASSERT_EQ(Avs3DecoderLibProcess(h, e.payload.data(), pcm.data(), md.data()), 0);
        if (f == 0) continue;
        double err = 0, pow = 0;
        for (int t = 0; t < n; ++t) {
            // Interleaved output: left first.
            const double dl = pcm[static_cast<size_t>(2 * t)] - left[static_cast<size_t>(f * n + t)];
            // Both channels add to one error sum, so a fault in either lowers the ratio.
            const double dr = pcm[static_cast<size_t>(2 * t + 1)] - right[static_cast<size_t>(f * n + t)];
            err += dl * dl + dr * dr;
            pow += std::pow(left[static_cast<size_t>(f * n + t)], 2) + std::pow(right[static_cast<size_t>(f * n + t)], 2);
        }
        const double snr = 10 * std::log10(pow / err);
        // Two sources of noise are expected: the encoder's own estimate, and rounding to whole
        // samples, whose variance is 1/12 of a step squared. Over 2 * 1024 samples the rounding
        // adds about 171.
        const double expected = 10 * std::log10(pow / (e.expectedNoise + 2 * n / 12.0));
        // 3 dB of slack allows about twice the expected noise power.
        EXPECT_GE(snr, expected - 3.0) << "frame " << f << " ms code " << e.msCode;
        // A fixed floor beside the estimate, so a large expectedNoise cannot let a bad frame pass.
        EXPECT_GT(snr, 30.0) << f;
    }
    Avs3DecoderLibClose(&h);
    std::remove(model.c_str());
}

}  // namespace
