// Decoding through the decoder's exported interface with a chosen number of
// frame contexts and scheduling mode (the plug-in always asks for one frame
// context and mode 3): the stream is fed one NAL unit per call as a player
// would, every output picture is copied out and hashed. Prints the output's
// MD5 and "decoded N frames" like `orvia-host decode --md5`, so
// decode_bench.py can time it (--api-tool). With -n every kernel slot takes
// its NEON form (through SIMDe on x86), not only those the release takes
// here (neon_md5_check.py).
//
//   vvc_api_decode_bench [-t threads] [-f frame contexts] [-m mode] [-n] stream.bit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode_api_test_support.h"
#include "kernel_neon.h"

int main(int argc, char** argv) {
  vvc::test::ApiDecodeOptions o;
  o.threads = 1;
  o.frameContexts = 1;
  o.scheduleMode = 3;
  o.hashCheck = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (std::strcmp(argv[i], "-t") == 0 && value) {
      o.threads = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "-f") == 0 && value) {
      o.frameContexts = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "-m") == 0 && value) {
      o.scheduleMode = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "-n") == 0) {
      if (!vvcd_neon_usable()) {
        std::fprintf(stderr, "%s: the NEON forms cannot run on this CPU\n", argv[0]);
        return 1;
      }
      vvcdDecoderNeonSlots = VvcdNeonSlots::All;
    } else if (argv[i][0] != '-' && path == nullptr) {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "usage: %s [-t threads] [-f frame contexts] [-m mode] [-n] stream.bit\n", argv[0]);
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path);
    return 1;
  }
  const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const vvc::test::ApiDecodeResult r = vvc::test::decodeThroughApi(stream, o);
  std::printf("%s  %s\n", r.md5.c_str(), path);
  std::fprintf(stderr, "decoded %u frames\n", r.pictures);
  return r.initStatus != 0 || r.firstDecodeError != 0 || r.closeStatus != 0 ? 1 : 0;
}
