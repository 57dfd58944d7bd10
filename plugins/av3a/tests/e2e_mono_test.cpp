// Mono frames from the test encoder decoded by the frame driver: the PCM
// matches the encoder's input within the noise its quantiser predicts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_decoder.h"
#include "av3a_test_encoder/avs3_encoder.h"
#include "av3a_test_encoder/avs3_model_writer.h"

using namespace av3a_test;

namespace {

// A decoder put together by hand, without the library's handle. The unique_ptrs own the parts and
// d only points at them; they also make the struct non-copyable, so those pointers cannot end up
// in a second object.
struct MonoDecoder {
    Avs3Decoder d{};
    std::unique_ptr<Avs3Bitstream> bs = std::make_unique<Avs3Bitstream>();
    std::unique_ptr<Avs3MetaDataStructure> md = std::make_unique<Avs3MetaDataStructure>();
    std::unique_ptr<Avs3DecoderCore> core = std::make_unique<Avs3DecoderCore>();
    std::unique_ptr<Avs3CoreConfig> cfg = std::make_unique<Avs3CoreConfig>();

    explicit MonoDecoder(const std::vector<uint8_t>& header) {
        // Success is 1 here, unlike the 0 of the other calls. The header comes first because the
        // bitrate it yields is needed below. The checks are EXPECT since ASSERT cannot return from
        // a constructor.
        EXPECT_EQ(Avs3ParseBsFrameHeader(&d, header.data(), 0, &crc), 1);
        std::vector<uint8_t> model = TestModelFile();
        model.push_back(0);
        // The stream reads straight from the vector and leaves out the appended zero byte, so its
        // length is the model's own. It must be closed before the vector goes out of scope.
        FILE* f = fmemopen(model.data(), model.size() - 1, "rb");
        EXPECT_EQ(InitNeuralCodec(f, &d.neuralCodec, &d.neuralHyperCodec, 1), 0);
        fclose(f);
        ResetBitstream(bs.get());
        std::memset(md.get(), 0, sizeof(*md));
        // Clearing the core has to come before the fields below are set, or it would wipe them.
        std::memset(core.get(), 0, sizeof(*core));
        InitCoreConfig(cfg.get(), AVS3_FRAME_LENGTH);
        core->frameLength = AVS3_FRAME_LENGTH;
        core->coreConfig = cfg.get();
        TnsParaInit(&core->tnsData);
        core->bwePresent = GetBwePresent(0, static_cast<int32_t>(d.totalBitrate), 1);
        d.bitstream = bs.get();
        d.metadata = md.get();
        d.cores[0] = core.get();
    }
    // Only the codecs need an explicit release; the other parts go with their unique_ptrs
    // afterwards.
    ~MonoDecoder() { DestroyNeuralCodec(&d.neuralCodec, &d.neuralHyperCodec); }
    uint16_t crc = 0;
};

TEST(Avs3EndToEnd, MonoFramesDecodeWithinTheQuantiserNoise) {
    HeaderFields h;
    h.profile = 0;
    h.channelIndex = 0;
    h.fsIndex = 2;         // 48 kHz
    h.bitrateIndex = 8;    // 128 kbit/s: no bandwidth extension
    std::vector<uint8_t> header = WriteFrameHeader(h);
    header.resize(9, 0);
    MonoDecoder dec(header);
    ASSERT_EQ(dec.d.codingMode, AVS3_MONO);
    ASSERT_EQ(dec.core->bwePresent, 0);
    const int n = AVS3_FRAME_LENGTH, frames = 6;
    // One block more than there are frames, as a frame's transform spans 2048 samples: the last
    // one starts at 5 x 1024 and ends at 7168, the signal's length.
    std::vector<float> signal(static_cast<size_t>((frames + 1) * n));
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = static_cast<float>(3000.0 * std::sin(0.031 * i) + 1200.0 * std::sin(0.27 * i + 1.0) +
                                       300.0 * std::sin(1.9 * i));
    const int16_t lsfIndex[7] = {3, 17, 9, 40, 5, 2, 11};
    std::vector<int16_t> pcm(static_cast<size_t>(n));
    for (int f = 0; f < frames; ++f) {
        // The encoder borrows the decoder's own codecs and frame size, so both sides work with the
        // same model and bit budget.
        const EncodedFrame e = EncodeMonoFrame(dec.d.neuralCodec, dec.d.neuralHyperCodec,
                                               signal.data() + static_cast<size_t>(f) * n, dec.d.bitsPerFrame, lsfIndex);
        ASSERT_FALSE(e.payload.empty()) << f;
        ResetBitstream(dec.bs.get());
        std::memcpy(dec.bs->data, e.payload.data(), e.payload.size());
        ASSERT_EQ(Avs3Decode(&dec.d, pcm.data()), 0) << f;
        // Frame 0 has no predecessor to overlap with, so its output is not the input yet. It still
        // has to be decoded, since frame 1 needs its second half.
        if (f == 0) continue;
        double err = 0, power = 0;
        for (int t = 0; t < n; ++t) {
            const double want = signal[static_cast<size_t>(f * n + t)];
            const double d = pcm[static_cast<size_t>(t)] - want;
            err += d * d;
            power += want * want;
        }
        // The quantiser's noise plus the 16-bit rounding (1/12 per sample),
        // with 3 dB of room; the noise spreads over two frames' overlap.
        const double expected = 10 * std::log10(power / (e.expectedNoise + n / 12.0));
        const double snr = 10 * std::log10(power / err);
        EXPECT_GE(snr, expected - 3.0) << "frame " << f << " gain " << e.gainMode << "/" << e.gainCode;
        // A fixed floor besides the relative one: if the encoder reported a large noise, the
        // prediction alone would let a poor result pass.
        EXPECT_GT(snr, 30.0) << f;
    }
}

}  // namespace
