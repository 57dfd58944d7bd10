#include "decode_api_test_support.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kemvvc_decode_api.h"
#include "md5.h"
#include "nal_driver.h"
#include "test_streams.h"

namespace vvc {
namespace test {
namespace {

// Log lines are counted while a decode runs (the callback is process-wide).
std::mutex gLogMutex;
ApiDecodeResult* gCounting = nullptr;

void countingLog(int /*level*/, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof(line), format, args);
  static const bool echo = std::getenv("VVC_TEST_LOG") != nullptr;
  if (echo) std::fputs(line, stderr);
  std::lock_guard<std::mutex> lock(gLogMutex);
  if (gCounting == nullptr) return;
  if (std::strstr(line, ",(OK)]") != nullptr) ++gCounting->hashOk;
  if (std::strstr(line, "(***ERROR***)") != nullptr) ++gCounting->hashErrors;
  // The picture's line (POC, slice types) is logged before its verdict.
  static bool intraOnly = false;
  if (std::strstr(line, "-SLICE") != nullptr)
    intraOnly = std::strstr(line, "P-SLICE") == nullptr && std::strstr(line, "B-SLICE") == nullptr;
  if (intraOnly && std::strstr(line, ",(OK)]") != nullptr) ++gCounting->intraHashOk;
  if (intraOnly && std::strstr(line, "(***ERROR***)") != nullptr) ++gCounting->intraHashErrors;
  if (std::strstr(line, "is not a good picture") != nullptr) ++gCounting->notGood;
  if (std::strstr(line, "not a valid random access point") != nullptr) ++gCounting->randomAccessWarnings;
  if (std::strstr(line, "threads must in range") != nullptr) ++gCounting->threadRangeWarnings;
  static const char kRefused[] = "[kemvvc] refused: ";
  static const char kReason[] = " (not supported by this decoder)\n";
  const char* tail = std::strstr(line, kReason);
  if (std::strncmp(line, kRefused, sizeof(kRefused) - 1) == 0 && tail != nullptr && gCounting->refused.empty())
    gCounting->refused.assign(line + sizeof(kRefused) - 1, static_cast<size_t>(tail - line) - (sizeof(kRefused) - 1));
}

// Several pictures may leave in one call: each is hashed when the next one
// asks for a buffer or when the call has returned (the copy into the buffer
// follows the callback).
struct Sink {
  Md5 md5;
  std::vector<uint8_t> planes[3];
  bool pending = false;
  uint32_t call = 0;  // index of the decode call in progress
  ApiDecodeResult* result = nullptr;

  void take() {
    if (!pending) return;
    for (int c = 0; c < 3; ++c) md5.update(planes[c].data(), planes[c].size());
    pending = false;
  }
};

thread_local Sink* tSink = nullptr;

int outputCallback(vvc_decode_frame* frame) {
  Sink& s = *tSink;
  s.take();
  s.pending = true;
  ++s.result->pictures;
  s.result->pocs.push_back(frame->poc);
  s.result->pts.push_back(frame->pts);
  s.result->dts.push_back(frame->dts);
  s.result->outputCall.push_back(s.call);
  const int bytes = frame->bitDepth > 8 ? 2 : 1;
  for (int c = 0; c < 3; ++c) {
    const size_t rowBytes = static_cast<size_t>(frame->width[c]) * bytes;
    s.planes[c].assign(rowBytes * static_cast<size_t>(frame->height[c]), 0);
    frame->plane[c] = s.planes[c].data();
    frame->stride[c] = static_cast<int32_t>(rowBytes);
  }
  return 0;
}

// One decoder through the exported interface, its output counted and hashed
// by the sink, its log lines by the counting callback: what every whole
// decode below shares.
class ApiRun {
public:
  explicit ApiRun(const ApiDecodeOptions& o) {
    sink_.result = &r_;
    tSink = &sink_;
    {
      std::lock_guard<std::mutex> lock(gLogMutex);
      gCounting = &r_;
    }
    vvc_decode_params params{};
    params.threads = o.threads;
    params.frameContexts = o.frameContexts;
    params.hashCheck = o.hashCheck;
    params.scheduleMode = o.scheduleMode;
    params.extraPictures = o.extraPictures;
    params.extraSwitch = o.extraSwitch;
    params.logCallback = countingLog;
    r_.initStatus = kemvvc_decode_api_init(&params, nullptr, outputCallback, &handle_);
  }
  ApiRun(const ApiRun&) = delete;
  ApiRun& operator=(const ApiRun&) = delete;

  bool open() const { return r_.initStatus == 0; }

  // One decode call on `size` bytes (none: a drain call); true when a
  // picture came out.
  bool decode(uint8_t* data, size_t size) {
    vvc_decode_frame frame{};
    frame.data = data;
    frame.size = static_cast<int32_t>(size);
    frame.gotPicture = &got_;
    frame.pts = callPts(sink_.call);
    frame.dts = callDts(sink_.call);
    got_ = 0;
    const int status = kemvvc_decode_api_decode(handle_, &frame);
    ++sink_.call;
    if (status != 0 && r_.firstDecodeError == 0) r_.firstDecodeError = status;
    sink_.take();
    return got_ != 0;
  }

  // One NAL unit, with its start code.
  bool decodeUnit(const std::vector<uint8_t>& unit) {
    copy_.assign({0, 0, 0, 1});
    copy_.insert(copy_.end(), unit.begin(), unit.end());
    return decode(copy_.data(), copy_.size());
  }

  void flush() {
    const int status = kemvvc_decode_api_flush(handle_);
    if (status != 0 && r_.firstDecodeError == 0) r_.firstDecodeError = status;
  }

  // What came out so far is not part of the result (a seek); a call's error
  // stays.
  void forgetOutput() {
    {
      std::lock_guard<std::mutex> lock(gLogMutex);
      const int error = r_.firstDecodeError;
      r_ = ApiDecodeResult();
      r_.firstDecodeError = error;
    }
    sink_.md5 = Md5();
    sink_.pending = false;
  }

  // Drains (one picture per empty call until none comes), closes, and gives
  // the result with the output's MD5.
  ApiDecodeResult finish() {
    if (open()) {
      for (int i = 0; i < 10000 && decode(nullptr, 0); ++i) {
      }
      r_.closeStatus = kemvvc_decode_api_close(handle_);
    }
    uint8_t digest[16];
    sink_.md5.finish(digest);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    r_.md5 = hex;
    {
      std::lock_guard<std::mutex> lock(gLogMutex);
      gCounting = nullptr;
    }
    tSink = nullptr;
    return r_;
  }

private:
  ApiDecodeResult r_;
  Sink sink_;
  void* handle_ = nullptr;
  int32_t got_ = 0;
  std::vector<uint8_t> copy_;
};

}  // namespace

ApiDecodeResult decodeThroughApi(const std::vector<uint8_t>& stream, const ApiDecodeOptions& o) {
  ApiRun run(o);
  if (!run.open()) return run.finish();
  if (o.chunk == 0) {
    for (const std::vector<uint8_t>& unit : splitNalUnits(stream)) run.decodeUnit(unit);
  } else {
    std::vector<uint8_t> copy;
    for (size_t pos = 0; pos < stream.size(); pos += o.chunk) {
      const size_t n = std::min(o.chunk, stream.size() - pos);
      copy.assign(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                  stream.begin() + static_cast<std::ptrdiff_t>(pos + n));
      run.decode(copy.data(), copy.size());
    }
  }
  return run.finish();
}

ApiDecodeResult decodeWithSeek(const std::vector<uint8_t>& stream, const ApiDecodeOptions& o,
                               size_t before, int flushes, const std::vector<NalRange>& after) {
  ApiRun run(o);
  if (!run.open()) return run.finish();
  const std::vector<std::vector<uint8_t>> units = splitNalUnits(stream);
  for (size_t i = 0; i < before && i < units.size(); ++i) run.decodeUnit(units[i]);
  for (int i = 0; i < flushes; ++i) run.flush();
  run.forgetOutput();
  for (const NalRange& range : after) {
    const size_t end = range.to < 0 ? units.size() : std::min(units.size(), static_cast<size_t>(range.to));
    for (size_t i = range.from; i < end; ++i) run.decodeUnit(units[i]);
  }
  return run.finish();
}

std::string expectedMd5(const std::string& name) {
  std::ifstream in(testDataDir() + "/md5.txt");
  std::string md5, file;
  while (in >> md5 >> file)
    if (file == name) return md5;
  return "";
}

}  // namespace test
}  // namespace vvc
