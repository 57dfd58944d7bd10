// Writes the fuzzers' seeds: frames of our encoder for every decoder the
// frame fuzzer holds, and the test model file.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_decoder.h"
#include "av3a_test_encoder/avs3_encoder.h"
#include "av3a_test_encoder/avs3_model_writer.h"
#include "av3a_test_encoder/avs3_stream.h"

// Builds one test model, stores it as the model seed, then encodes synthetic signals with it and
// stores each frame as a frame seed. A frame seed is laid out as the frame fuzzer reads it: one
// byte choosing the decoder, nine header bytes, then the payload. The model seed has to be on disk
// first, since the later stream builders get its path. A file that cannot be opened ends the run
// with status 1.
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <frame corpus dir> <model corpus dir>\n", argv[0]);
        return 2;
    }
    const std::vector<uint8_t> model = av3a_test::TestModelFile();
    auto write = [](const std::string& path, const std::vector<uint8_t>& bytes) {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return false;
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return true;
    };
    if (!write(std::string(argv[2]) + "/seed_model", model)) return 1;
    std::vector<uint8_t> m(model);
    // The stream length passed below is model.size(), so this extra zero lies outside what the
    // loader can read. The buffer has to outlive the stream opened on it.
    m.push_back(0);
    FILE* f = fmemopen(m.data(), model.size(), "rb");
    NeuralCodec *main = nullptr, *hyper = nullptr;
    if (InitNeuralCodec(f, &main, &hyper, 1) != 0) return 1;
    fclose(f);
    std::vector<float> signal(4 * 1024);
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>(1500.0 * std::sin(0.02 * i));
    const int16_t lsf[7] = {1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 3; ++i) {
        // The start moves by 1024 samples per frame: 0, 1024, 2048. The last call therefore still
        // has 2048 samples from its pointer to the end of the signal.
        const av3a_test::EncodedFrame e = av3a_test::EncodeMonoFrame(main, hyper, signal.data() + i * 1024, 2674, lsf);
        av3a_test::HeaderFields h;
        h.bitrateIndex = 8;
        h.crc = Crc16(e.payload.data(), static_cast<int32_t>(e.payload.size()));
        std::vector<uint8_t> input = {0};
        std::vector<uint8_t> header = av3a_test::WriteFrameHeader(h);
        // The fuzzer takes the payload from byte 10 on, so a shorter header is padded with zeros;
        // one of 7 bytes would gain two.
        header.resize(9, 0);
        input.insert(input.end(), header.begin(), header.end());
        input.insert(input.end(), e.payload.begin(), e.payload.end());
        if (!write(std::string(argv[1]) + "/seed_mono_" + std::to_string(i), input)) return 1;
    }
    DestroyNeuralCodec(&main, &hyper);
    const std::string modelPath = std::string(argv[2]) + "/seed_model";
    // Mono frames with the other coding tools, for decoder 0: a long-to-short,
    // a grouped short-window and a short-to-long frame, with TNS and noise
    // filling, around an attack.
    {
        std::vector<float> attack(7 * 1024, 0.0f);
        for (size_t i = 4 * 1024 + 300; i < attack.size(); ++i) {
            const double t = static_cast<double>(i - (4 * 1024 + 300));
            // The decay scales the burst by 1/e every 400 samples: its bound of 4000 at t = 0 is
            // about 1470 at t = 400.
            attack[i] = static_cast<float>(std::exp(-t / 400.0) * (3000.0 * std::sin(0.07 * t) + 1000.0 * std::sin(1.3 * t)));
        }
        av3a_test::MonoToolOptions tools;
        tools.windowSwitching = tools.tns = tools.noiseFilling = true;
        const av3a_test::TestStream s = av3a_test::BuildMonoToolStream(attack, modelPath, 6, tools);
        for (size_t i = 2; i < s.frames.size(); ++i) {
            std::vector<uint8_t> input = {0};
            std::vector<uint8_t> header(s.frames[i].begin(), s.frames[i].begin() + s.headerBytes);
            header.resize(9, 0);
            input.insert(input.end(), header.begin(), header.end());
            // The payload is cut at headerBytes, not at 9, so header padding never displaces or
            // drops payload bytes.
            input.insert(input.end(), s.frames[i].begin() + s.headerBytes, s.frames[i].end());
            if (!write(std::string(argv[1]) + "/seed_mono_tools_" + std::to_string(i), input)) return 1;
        }
    }
    // Two frames of every other layout, for the decoders 5 and up.
    int index = 5;
    // The fuzzer appends its decoders in this same list order after five fixed ones, so the first
    // layout gets selector 5 and the next 6.
    for (av3a_test::StreamMode mode : av3a_test::kFuzzLayouts) {
        const av3a_test::TestStream s = av3a_test::BuildStream(mode, modelPath, 2);
        for (size_t i = 0; i < s.frames.size(); ++i) {
            std::vector<uint8_t> input = {static_cast<uint8_t>(index)};
            std::vector<uint8_t> header(s.frames[i].begin(), s.frames[i].begin() + s.headerBytes);
            header.resize(9, 0);
            input.insert(input.end(), header.begin(), header.end());
            input.insert(input.end(), s.frames[i].begin() + s.headerBytes, s.frames[i].end());
            if (!write(std::string(argv[1]) + "/seed_" + av3a_test::StreamModeName(mode) + "_" + std::to_string(i), input))
                return 1;
        }
        // Advances per layout, not per frame: both frames of a layout go to the same decoder.
        ++index;
    }
    return 0;
}
