#include "decoder_probe.h"

#include <vector>

#include "decoder.h"
#include "log.h"
#include "stream_scanner.h"

extern "C" int vvc_probe_parse(const char* path, FILE* out, FILE* err, int threads) {
  const int headerStatus = vvc_probe(path, out, err);
  if (headerStatus != 0) return headerStatus;

  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 2;
  std::vector<uint8_t> bytes;
  uint8_t buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(file);

  vvc::setDiagnosticStream(err);
  vvc::VvcDecoder decoder;
  uint32_t pictures = 0, failed = 0;
  bool slicesEnded = true;
  decoder.onPictureFinished = [&](const vvc::VvcPictureReport& r) {
    const uint32_t okSlices = r.slices - r.failedSlices;
    std::fprintf(out, "picture=%u poc %d ctus %u/%u slices %u/%u %s\n", pictures, r.poc,
                 r.parsedCtus, r.ctuCount, okSlices, r.slices, r.decodeOk ? "ok" : "failed");
    ++pictures;
    if (!r.decodeOk) ++failed;
    if (r.failedSlices != 0) slicesEnded = false;
  };
  int status = decoder.create(threads > 0 ? 2 : 0, 0, threads, threads > 0 ? 2 : 1, 5);
  vvc::FailureCapture capture;
  if (status == 0) status = decoder.decodeBytes(bytes.data(), bytes.size());
  decoder.flush();
  decoder.destroy();
  vvc::setDiagnosticStream(nullptr);

  std::fprintf(out, "parsed_pictures=%u\n", pictures);
  std::fprintf(out, "failed_pictures=%u\n", failed);
  std::fprintf(out, "slices_ended=%s\n", slicesEnded ? "yes" : "no");
  if (status != 0) {
    std::fprintf(out, "error=slice data of the stream failed\n");
    std::fprintf(out, "message=%s\n", capture.firstLine());
    return 1;
  }
  return failed == 0 && slicesEnded ? 0 : 1;
}
