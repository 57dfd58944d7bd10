// Whole frames through the frame driver: the first byte picks one of several
// decoders (mono at high and low rate, the low-complexity network, stereo
// with mid/side, stereo MCR, then one per multichannel, mixed and ambisonic
// layout of the test streams), the next nine bytes go through the header
// parser, the rest is the payload. The payload's CRC is not checked here so
// that the decoding stages see every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_decoder.h"
#include "av3a_test_encoder/avs3_model_writer.h"
#include "av3a_test_encoder/avs3_stream.h"

namespace {

// A name for mkstemp in the folder TMPDIR names (/tmp when it is unset), as
// the test framework would choose it; this target links no test support.
std::string TempPattern(const char* stem) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/" + stem + "XXXXXX";
}

// The decoders live for the whole run (reachable through a pointer that is
// never freed, so the leak check at exit does not count them).
const std::vector<Avs3DecoderLibHandle*>& Decoders() {
    static const auto* handles = new std::vector<Avs3DecoderLibHandle*>([] {
        const std::vector<uint8_t> model = av3a_test::TestModelFile();
        std::string path = TempPattern("av3a_fuzz_model_");
        const int fd = mkstemp(path.data());
        bool written = fd >= 0 && write(fd, model.data(), model.size()) == static_cast<ssize_t>(model.size());
        if (fd >= 0 && close(fd) != 0) written = false;
        if (!written) {
            // Without the model no decoder exists and every input would be
            // passed over unseen: stop the run instead.
            std::fprintf(stderr, "frame_fuzz: cannot write the model file %s\n", path.c_str());
            if (fd >= 0) unlink(path.c_str());
            std::abort();
        }
        std::vector<Avs3DecoderLibHandle*> out;
        struct Config {
            uint32_t channelIndex, bitrateIndex, nnType;
        };
        std::vector<av3a_test::HeaderFields> headers;
        for (const Config c : {Config{0, 8, 0}, Config{0, 0, 0}, Config{0, 4, 1}, Config{1, 3, 0}, Config{1, 1, 0}}) {
            av3a_test::HeaderFields h;
            h.channelIndex = c.channelIndex, h.bitrateIndex = c.bitrateIndex, h.nnType = c.nnType;
            headers.push_back(h);
        }
        for (av3a_test::StreamMode m : av3a_test::kFuzzLayouts) headers.push_back(av3a_test::StreamHeader(m));
        for (const av3a_test::HeaderFields& h : headers) {
            std::vector<uint8_t> header = av3a_test::WriteFrameHeader(h);
            header.resize(9, 0);
            Avs3DecoderLibHandle* handle = nullptr;
            if (Avs3DecoderLibCreate(&handle, header.data(), path.c_str()) == 0) {
                int16_t shift, bytes;
                Avs3DecoderLibParseHeader(handle, header.data(), &shift, &bytes);
                out.push_back(handle);
            }
        }
        remove(path.c_str());
        return out;
    }());
    return *handles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& decoders = Decoders();
    if (size < 10 || decoders.empty()) return 0;
    Avs3DecoderLibHandle* h = decoders[data[0] % decoders.size()];
    Avs3Decoder scratch{};
    uint16_t crc = 0;
    Avs3ParseBsFrameHeader(&scratch, data + 1, 0, &crc);
    Avs3Decoder* d = h->decoder;
    ResetBitstream(d->bitstream);
    const size_t payload = std::min<size_t>(size - 10, static_cast<size_t>(h->bytes_per_frame));
    std::memcpy(d->bitstream->data, data + 10, payload);
    static int16_t pcm[AVS3_MAX_CHANNELS * AVS3_FRAME_LENGTH];
    Avs3Decode(d, pcm);
    return 0;
}
