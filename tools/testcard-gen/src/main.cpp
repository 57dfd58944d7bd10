// testcard-gen: writes the host tool's built-in test card as a PNG file.
//   testcard-gen [--size WxH] <output.png>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvia_testcard/png_writer.h"
#include "orvia_testcard/testcard.h"

namespace {

// The trailing %c catches leftover text: "64x48" converts two items and passes, "64x48a" converts
// three and is refused. The lower limit of 16 matches drawTestCard, which would return an empty
// image below it. The outputs may already be changed when this returns false.
bool parseSize(const char* text, int* width, int* height) {
    char tail = 0;
    return std::sscanf(text, "%dx%d%c", width, height, &tail) == 2 && *width >= 16 &&
           *height >= 16 && *width <= 16384 && *height <= 16384;
}

int usage() {
    std::fprintf(stderr, "usage: testcard-gen [--size WxH] <output.png>\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int width = orvia_testcard::kDefaultWidth, height = orvia_testcard::kDefaultHeight;
    const char* output = nullptr;
    for (int i = 1; i < argc; ++i) {
        // A "--size" with nothing after it fails this test and reaches the next branch, where its
        // leading dash leads to the usage text.
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            if (!parseSize(argv[++i], &width, &height)) {
                std::fprintf(stderr, "testcard-gen: size '%s' is not WxH from 16x16 to 16384x16384\n",
                             argv[i]);
                return 1;
            }
        } else if (argv[i][0] == '-' || output != nullptr) {
            return usage();
        } else {
            output = argv[i];
        }
    }
    if (output == nullptr) return usage();
    std::string error;
    if (!orvia_testcard::writePng(output, orvia_testcard::drawTestCard(width, height), &error)) {
        std::fprintf(stderr, "testcard-gen: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s (%dx%d)\n", output, width, height);
    return 0;
}
