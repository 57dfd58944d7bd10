// Decoding speed as a multiple of real time (not a test): mono frames of our
// encoder decoded through the library on one thread, with the model file
// given on the command line (the test model when none is given).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "avs3_bit_writer.h"
#include "avs3_decoder.h"
#include "avs3_encoder.h"
#include "avs3_model_writer.h"

int main(int argc, char** argv) {
    std::string model = argc > 1 ? argv[1] : "";
    if (model.empty()) {
        model = "/tmp/av3a_bench_model.bin";
        const std::vector<uint8_t> bytes = av3a_test::TestModelFile();
        FILE* f = fopen(model.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    av3a_test::HeaderFields h;
    h.bitrateIndex = 8;  // mono, 48 kHz, 128 kbit/s
    std::vector<uint8_t> header = av3a_test::WriteFrameHeader(h);
    header.resize(9, 0);
    Avs3DecoderLibHandle* handle = nullptr;
    if (Avs3DecoderLibCreate(&handle, header.data(), model.c_str()) != 0) return 1;
    const int frames = 64;
    std::vector<float> signal((frames + 1) * 1024);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = static_cast<float>(3000.0 * std::sin(0.013 * i) + 500.0 * std::sin(0.41 * i));
    const int16_t lsf[7] = {5, 10, 15, 20, 25, 30, 3};
    std::vector<std::vector<uint8_t>> payloads, headers;
    for (int i = 0; i < frames; ++i) {
        const auto e = av3a_test::EncodeMonoFrame(handle->decoder->neuralCodec, handle->decoder->neuralHyperCodec,
                                                  signal.data() + i * 1024, handle->decoder->bitsPerFrame, lsf);
        h.crc = Crc16(e.payload.data(), static_cast<int32_t>(e.payload.size()));
        std::vector<uint8_t> hb = av3a_test::WriteFrameHeader(h);
        hb.resize(9, 0);
        headers.push_back(hb);
        payloads.push_back(e.payload);
    }
    std::vector<int16_t> pcm(1024);
    std::vector<uint8_t> md(AVS3_METADATA_RECORD_BYTES);
    const int rounds = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < frames; ++i) {
            int16_t shift, bytes;
            Avs3DecoderLibParseHeader(handle, headers[static_cast<size_t>(i)].data(), &shift, &bytes);
            if (Avs3DecoderLibProcess(handle, payloads[static_cast<size_t>(i)].data(), pcm.data(), md.data()) != 0)
                return 1;
        }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double audio = rounds * frames * 1024.0 / 48000.0;
    printf("mono 48 kHz: %d frames in %.3f s, %.1f x real time\n", rounds * frames, seconds, audio / seconds);
    Avs3DecoderLibClose(&handle);
    return 0;
}
