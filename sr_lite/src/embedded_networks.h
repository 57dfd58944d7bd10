// The two networks' model files, built into the library and read in place.
#pragma once

#include <cstddef>

namespace srlite {

struct EmbeddedNetwork {
  const char* data;
  size_t size;
};

EmbeddedNetwork main_network();
EmbeddedNetwork degrade_network();

}  // namespace srlite
