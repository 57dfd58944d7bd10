/*
 * Runs one decoder over a whole byte stream with reconstruction off and gathers the status, first
 * failure line and picture reports.
 */
#include "decoder_test_streams.h"

#include <cstdio>

#include "log.h"

namespace vvc {
namespace test {

DecodeRun decodeStream(const std::vector<uint8_t>& bytes, int threads, int schedulingMode) {
  DecodeRun run;
  FILE* sink = std::fopen("/dev/null", "w");
  setDiagnosticStream(sink);
  {
    // The inner scope ends the decoder and the capture before the diagnostic stream is reset and
    // its sink closed.
    VvcDecoder decoder;
    decoder.reconstructPictures = false;  // the parse is what these runs look at
    decoder.onPictureFinished = [&run](const VvcPictureReport& r) { run.pictures.push_back(r); };
    FailureCapture capture;
    run.status = decoder.create(threads > 0 ? 2 : 0, 0, threads, threads > 0 ? 2 : 1,
                                schedulingMode);
    if (run.status == 0) run.status = decoder.decodeBytes(bytes.data(), bytes.size());
    decoder.flush();
    run.failureLine = capture.firstLine();
    decoder.destroy();
  }
  setDiagnosticStream(nullptr);
  if (sink) std::fclose(sink);
  return run;
}

}  // namespace test
}  // namespace vvc
