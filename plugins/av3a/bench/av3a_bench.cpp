// Decoding speed as a multiple of real time (not a test): streams of our
// encoder for every channel layout, from mono to third-order ambisonics,
// decoded through the library's interface on one thread with the default
// model (or the model file given on the command line).
//
//   av3a_bench [model file] [seconds of audio per layout] [layout...]
//
// Layouts are named as av3a_make_stream names them (Hoa3, Surround51, ...);
// without any, every layout is timed.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avs3_decoder.h"
#include "av3a_test_encoder/avs3_stream.h"
#include "orvia_test/tree_paths.h"

using av3a_test::StreamMode;

namespace {

// CPU time of this thread: on a shared machine the wall clock also counts
// the time other processes held the core.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string model = argc > 1 ? argv[1] : orvia_test::sourcePath(AV3A_DEFAULT_MODEL);
    const double audioSeconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    const StreamMode modes[] = {StreamMode::Mono,          StreamMode::StereoMs, StreamMode::StereoMcr,  StreamMode::Surround51,
                                StreamMode::BedAndObjects, StreamMode::Objects3, StreamMode::Foa,
                                StreamMode::Hoa2,          StreamMode::Hoa3,     StreamMode::Hoa3Directional};
    std::printf("model %s\n", model.c_str());
    for (StreamMode mode : modes) {
        bool wanted = argc <= 3;
        for (int i = 3; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], av3a_test::StreamModeName(mode)) == 0;
        if (!wanted) continue;
        const int frames = 24;
        const av3a_test::TestStream s = av3a_test::BuildStream(mode, model, frames);
        if (s.frames.size() != static_cast<size_t>(frames)) {
            std::printf("%-16s could not be encoded\n", av3a_test::StreamModeName(mode));
            continue;
        }
        std::vector<uint8_t> first = s.frames[0];
        first.resize(AVS3_MAX_HEADER_BYTES, 0);
        Avs3DecoderLibHandle* h = nullptr;
        if (Avs3DecoderLibCreate(&h, first.data(), model.c_str()) != 0) return 1;
        std::vector<int16_t> pcm(static_cast<size_t>(1024 * s.channels));
        std::vector<uint8_t> md(AVS3_METADATA_RECORD_BYTES);
        const double frameSeconds = 1024.0 / s.sampleRate;
        const int rounds = static_cast<int>(audioSeconds / (frames * frameSeconds)) + 1;
        const double cpuStart = ThreadSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r)
            for (const auto& frame : s.frames) {
                std::vector<uint8_t> header(frame.begin(), frame.begin() + s.headerBytes);
                header.resize(AVS3_MAX_HEADER_BYTES, 0);
                int16_t shift, bytes;
                if (Avs3DecoderLibParseHeader(h, header.data(), &shift, &bytes) != 0 ||
                    Avs3DecoderLibProcess(h, frame.data() + s.headerBytes, pcm.data(), md.data()) != 0) {
                    std::printf("%s: decoding failed\n", av3a_test::StreamModeName(mode));
                    return 1;
                }
            }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = ThreadSeconds() - cpuStart;
        const double audio = rounds * frames * frameSeconds;
        std::printf("%-16s %2d channels: %6.1f s of audio, %7.1f x real time on the thread's CPU time (%.3f s), "
                    "%7.1f x on the wall clock\n",
                    av3a_test::StreamModeName(mode), s.channels, audio, audio / cpu, cpu, audio / seconds);
        Avs3DecoderLibClose(&h);
    }
    return 0;
}
