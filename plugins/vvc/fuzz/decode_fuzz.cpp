// libFuzzer target over the whole decode: the input is an Annex B stream fed
// through the decoder library's exported interface (as the codec plug-in
// feeds it), so every slice that parses is reconstructed, filtered, checked
// against its picture hash and copied out. As codec fuzzers do, an input is
// first measured with the front end and skipped when its pictures are larger
// than kMaxArea luma samples or together exceed kMaxWork, so the target
// searches at a useful speed. The first byte chooses the worker-thread count
// (0, 1 or 2) and where the stream is cut into two decode calls.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "kemvvc_decode_api.h"
#include "log.h"
#include "slice.h"
#include "sps.h"
#include "stream_scanner.h"

namespace {

constexpr uint64_t kMaxArea = 512 * 512;
constexpr uint64_t kMaxWork = 1u << 20;  // luma samples of all pictures together
constexpr uint64_t kMaxSlices = 256;
constexpr int kMaxDrainCalls = 300;

std::vector<uint8_t> g_planes[3];

int output(vvc_decode_frame* f) {
  const int bytes = f->outputBitDepth > 8 ? 2 : 1;
  for (int c = 0; c < 3; ++c) {
    const int w = f->width[c] > 0 ? f->width[c] : 1, h = f->height[c] > 0 ? f->height[c] : 1;
    if (static_cast<uint64_t>(w) * h > kMaxArea) return -1;
    g_planes[c].resize(static_cast<size_t>(w) * h * bytes);
    f->stride[c] = w * bytes;
    f->plane[c] = g_planes[c].data();
  }
  return 0;
}

// True when the stream's pictures stay within the bounds.
bool small(const uint8_t* data, size_t size) {
  vvc::VvcStreamScanner scanner;
  uint64_t work = 0, slices = 0;
  bool ok = true;
  scanner.onSlice = [&](const vvc::VvcSlice& slice, const vvc::VvcNalUnit&) {
    if (slice.sps == nullptr) return;
    const uint64_t area = uint64_t{slice.sps->sps_pic_width_max_in_luma_samples} *
                          slice.sps->sps_pic_height_max_in_luma_samples;
    work += area;
    if (area > kMaxArea || work > kMaxWork || ++slices > kMaxSlices) ok = false;
  };
  scanner.scan(data, size);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  vvc::setDiagnosticStream(sink);
  if (size < 2 || !small(data + 1, size - 1)) return 0;
  const int threads = data[0] % 3;
  const size_t split = (static_cast<size_t>(data[0] >> 2) * (size - 1)) / 63 + 1;

  vvc_decode_params params{};
  params.threads = threads;
  params.frameContexts = 1;
  params.extraPictures = 3;
  params.hashCheck = 1;
  params.scheduleMode = 3;
  void* handle = nullptr;
  if (kemvvc_decode_api_init(&params, "", output, &handle) != 0) return 0;
  int32_t got = 0;
  vvc_decode_frame frame{};
  frame.gotPicture = &got;
  const uint8_t* parts[2] = {data + 1, data + split};
  const size_t sizes[2] = {split - 1, size - split};
  for (int i = 0; i < 2; ++i) {
    if (sizes[i] == 0) continue;
    frame.data = const_cast<uint8_t*>(parts[i]);
    frame.size = static_cast<int32_t>(sizes[i]);
    if (kemvvc_decode_api_decode(handle, &frame) != 0) break;
  }
  for (int i = 0; i < kMaxDrainCalls; ++i) {
    got = 0;
    frame.data = nullptr;
    frame.size = 0;
    if (kemvvc_decode_api_decode(handle, &frame) != 0 || got == 0) break;
  }
  kemvvc_decode_api_flush(handle);
  kemvvc_decode_api_close(handle);
  return 0;
}
