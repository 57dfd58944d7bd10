// libFuzzer target: what the audio plug-ins read from outside. The first byte
// picks the reader:
//   0       a SOFA file (written to a temporary file) opened by the
//           first-order ambisonics chain, as the "modelPath" option names it;
//   1, 2    the spatial filter's options (JSON text, then frame rate/speed);
//   3, 4    the enhancement filter's options (JSON text, then frame rate/speed).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <orvia_host/filterPrototype.h>

#include "tb_ambisonics.h"
#include "zel_audio_filter.h"
#include "zel_log.h"

namespace {

int quiet(const char*, size_t) { return 0; }

// A name for mkstemp in the folder TMPDIR names (/tmp when it is unset), as
// the test framework would choose it; this target links no test support.
std::string tempPattern(const char* stem) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/" + stem + "XXXXXX";
}

template <typename Filter>
void options(Filter* f, int kind, const std::string& text) {
    if (kind == 0) {
        f->setOption(filterPrototype::FILTER_OPTION, text, "");
    } else {
        const size_t cut = text.find('\n');
        f->setOption(filterPrototype::VIDEO_FPS_OPTION, text.substr(0, cut), "");
        if (cut != std::string::npos) f->setOption(filterPrototype::PLAYER_SPEED_OPTION, text.substr(cut + 1), "");
        f->isOverFps();
        f->setInvalid(false);
        f->isOverFps();
    }
}

}  // namespace

// In its own translation unit: each plug-in carries its own frame ring.
void fuzzEnhanceOptions(int kind, const std::string& text);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    zel_SetLogCallback(quiet);
    const int which = data[0] % 5;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (which == 0) {
        std::string path = tempPattern("orvia_sofa_fuzz_");
        const int fd = mkstemp(path.data());
        if (fd < 0) {
            // Every SOFA input would be passed over unseen: stop the run.
            std::fprintf(stderr, "audio_fuzz: cannot create %s\n", path.c_str());
            std::abort();
        }
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        if (ok) {
            TbAmbisonics* chain = CreateTbAmbisonics(256, 1, 48000, 4, 0, path.c_str());
            if (chain) {
                float in[4 * 256] = {}, out[2 * 256];
                in[0] = 1.f;
                ProcessTbAmbisonics(chain, in, out, 256);
                ReleaseTbAmbisonics(chain);
            }
        }
        unlink(path.c_str());
        return 0;
    }
    IZTFrame::audioInfo format;
    if (which <= 2) {
        Orvia::zelAudioFilter f(format, format, false);
        options(&f, which - 1, text);
    } else {
        fuzzEnhanceOptions(which - 3, text);
    }
    return 0;
}
