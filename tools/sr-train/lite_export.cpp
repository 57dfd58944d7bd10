// Writes one of libsrlite's networks with trained weights:
//   sr-train-lite-export <weights.bin> <network.tflite>
// weights.bin is the blob export_lite.py writes (lite_network.h).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lite_network.h"

// Loads the whole blob into memory, has lite_network_from_blob turn it into the model file's
// bytes, and opens the output path only after that succeeded, so a rejected blob leaves an
// existing network file as it was. Wrong usage exits with 2, a failed read, conversion or write
// with 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <weights.bin> <network.tflite>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  const std::vector<uint8_t> bytes = sr_train::lite_network_from_blob(blob, &error);
  // An empty result is the failure signal; error then holds the reason.
  if (bytes.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("%s: %zu bytes\n", argv[2], bytes.size());
  return 0;
}
