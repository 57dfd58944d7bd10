// Whole-file reading for the layer's loaders (the model file reader of the
// interpreter is private to it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace hnq::express {

enum class FileRead { Ok, CannotOpen, ReadError };

inline FileRead readWholeFile(const char* path, std::vector<uint8_t>& out) {
  out.clear();
  std::FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) return FileRead::CannotOpen;
  uint8_t block[4096];
  for (;;) {
    const size_t n = std::fread(block, 1, sizeof(block), f);
    out.insert(out.end(), block, block + n);
    if (n < sizeof(block)) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return failed ? FileRead::ReadError : FileRead::Ok;
}

}  // namespace hnq::express
