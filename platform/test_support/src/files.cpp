/*
 * Reads whole files in binary mode and streams by counted blocks, so zero bytes and CR LF pairs
 * arrive unchanged, and picks a data folder from the environment or a built-in path.
 */
#include "orvia_test/files.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace orvia_test {

std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readStream(FILE* stream) {
  std::string text;
  if (stream == nullptr) return text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), stream)) > 0) text.append(buffer, n);
  return text;
}

std::string dataDir(const char* variable, const char* builtIn) {
  const char* value = variable != nullptr ? std::getenv(variable) : nullptr;
  // A null `builtIn` gives an empty string, because building a std::string from a null pointer is
  // undefined.
  return value != nullptr && *value != 0 ? value : (builtIn != nullptr ? builtIn : "");
}

}  // namespace orvia_test
