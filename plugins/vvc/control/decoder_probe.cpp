#include "decoder_probe.h"

#include <vector>

#include "decoder.h"
#include "log.h"
#include "stream_scanner.h"

extern "C" int vvc_probe_parse(const char* path, FILE* out, FILE* err, int threads) {
  // One read, checked, for the header report and the parse alike: a second
  // read could fail unnoticed or find other bytes (a pipe, a file being
  // replaced), and the parse would report on what the header probe never saw.
  std::vector<uint8_t> bytes;
  if (!vvc::readProbeFile(path, &bytes, err)) return 2;
  const int headerStatus = vvc::probeStreamBytes(bytes.data(), bytes.size(), out, err);
  if (headerStatus != 0) return headerStatus;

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
