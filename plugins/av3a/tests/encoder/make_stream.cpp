// Writes one stream of the test encoder to a file, for fixtures that tools
// and scripts read: av3a_make_stream <mode> <frames> <model> <out.av3a>.
// Every frame carries the static metadata of its scene, as a renderer needs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "av3a_test_encoder/avs3_stream.h"

using namespace av3a_test;

int main(int argc, char** argv) {
    const StreamMode modes[] = {StreamMode::Mono,          StreamMode::StereoMs, StreamMode::StereoMcr,
                                StreamMode::Surround51,    StreamMode::BedAndObjects, StreamMode::Objects3,
                                StreamMode::Foa,           StreamMode::Hoa2,     StreamMode::Hoa3,
                                StreamMode::Hoa3Directional};
    if (argc != 5) {
        std::fprintf(stderr, "usage: av3a_make_stream <mode> <frames> <model> <out.av3a>\nmodes:");
        for (StreamMode m : modes) std::fprintf(stderr, " %s", StreamModeName(m));
        std::fprintf(stderr, "\n");
        return 1;
    }
    const StreamMode* mode = nullptr;
    for (const StreamMode& m : modes)
        if (std::strcmp(StreamModeName(m), argv[1]) == 0) mode = &m;
    const int frames = std::atoi(argv[2]);
    if (mode == nullptr || frames < 1) {
        std::fprintf(stderr, "av3a_make_stream: unknown mode '%s' or frame count '%s'\n", argv[1], argv[2]);
        return 1;
    }
    const TestStream s = BuildStream(*mode, argv[3], frames, true);
    FILE* out = std::fopen(argv[4], "wb");
    if (out == nullptr) {
        std::perror(argv[4]);
        return 1;
    }
    size_t bytes = 0;
    for (const std::vector<uint8_t>& f : s.frames) bytes += std::fwrite(f.data(), 1, f.size(), out);
    if (std::fclose(out) != 0) {
        std::perror(argv[4]);
        return 1;
    }
    std::printf("%s: %zu frames, %d channels at %d Hz, %zu bytes\n", argv[4], s.frames.size(), s.channels,
                s.sampleRate, bytes);
    return 0;
}
