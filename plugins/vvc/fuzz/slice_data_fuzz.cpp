// libFuzzer target over the slice-data path: the input is an Annex B stream
// fed to the decoder instance with its tasks on the calling thread, so every
// slice whose headers parse is entropy-decoded through the coding-tree,
// prediction-data and residual syntax into the CTU records. The first input
// byte chooses where the stream is cut into two decode calls, so state that
// survives between calls (pictures in flight, parameter sets, APS records) is
// exercised as well.
#include <cstdint>
#include <cstdio>

#include "decoder.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  vvc::setDiagnosticStream(sink);
  if (size == 0) return 0;
  const size_t split = size > 1 ? (static_cast<size_t>(data[0]) * (size - 1)) / 255 + 1 : 1;

  vvc::VvcDecoder decoder;
  if (decoder.create(0, 0, 0, 1, 5) != 0) return 0;
  if (decoder.decodeBytes(data + 1, split - 1) == 0) decoder.decodeBytes(data + split, size - split);
  decoder.flush();
  decoder.destroy();
  return 0;
}
