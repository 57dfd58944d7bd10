// Writes the two networks libsrlite embeds:
//   srlite-networks <directory>   ->  <directory>/degrade.tflite, main.tflite
#include <cstdio>
#include <fstream>
#include <string>

#include "sr_network.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const struct {
    srlite_networks::Kind kind;
    const char* file;
  } nets[] = {{srlite_networks::Kind::kDegrade, "degrade.tflite"},
              {srlite_networks::Kind::kMain, "main.tflite"}};
  // The files are written in turn, so a failure on the second leaves the first in place. Write
  // failures exit with 1, wrong usage with 2.
  for (const auto& n : nets) {
    const std::vector<uint8_t> bytes = srlite_networks::build_network(n.kind);
    const std::string path = dir + "/" + n.file;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, which the write does not clear, so this
    // check catches that case too.
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
  }
  return 0;
}
