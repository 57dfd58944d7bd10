// libFuzzer target over the whole decode: the input is an Annex B stream fed
// through the decoder library's exported interface (as the codec plug-in
// feeds it), so every slice that parses is reconstructed, filtered, checked
// against its picture hash and copied out. As codec fuzzers do, the work per
// input is bounded: an input is first measured with the front end and cut
// before the first slice whose picture is larger than kMaxArea luma samples
// (176x144 fits, 256x256 and 416x240 do not), that takes the slices together
// beyond kMaxWork, or that is the (kMaxSlices + 1)-th slice unit, so the
// target spends its time on many small decodes (100 and more a second under
// the sanitizers) rather than on a few long ones; seeds with larger pictures
// keep their parameter sets and headers, and mutations that shrink a picture
// reach its slice data. The first byte chooses the worker-thread count (0, 1
// or 2) and where the stream is cut into two decode calls.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kemvvc_decode_api.h"
#include "log.h"
#include "sps.h"
#include "stream_scanner.h"

namespace {

constexpr uint64_t kMaxArea = 1u << 15;   // luma samples of one picture
constexpr uint64_t kMaxWork = 1u << 16;   // luma samples of all slices together
constexpr uint64_t kMaxSlices = 8;        // slice NAL units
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

// Length of the input's leading run of NAL units that stays within the
// bounds: the input is cut before the first slice unit that would take a
// picture larger than kMaxArea or the slices together beyond kMaxWork, and
// before the (kMaxSlices + 1)-th slice NAL unit, so a seed stream keeps its
// first pictures rather than being dropped and no input gets more than a few
// pictures' work. Only the video and sequence parameter sets go through the
// front end here (a slice is counted with the largest picture any SPS read
// so far allows, which never undercounts): parsing every unit twice, once
// to measure and once to decode, cost as much as the decode of a small
// input. A unit the front end refuses is kept (the decoder is to meet it
// too) and the measuring goes on after it.
size_t withinBudget(const uint8_t* data, size_t size) {
  constexpr int kVpsType = 14, kSpsType = 15;
  vvc::VvcStreamScanner scanner;
  uint64_t work = 0, largest = 0, vclUnits = 0;
  size_t start = 0;
  while (start < size) {
    size_t next = start + 3;
    while (next + 2 < size && !(data[next] == 0 && data[next + 1] == 0 && data[next + 2] == 1))
      ++next;
    if (next + 2 >= size) next = size;
    // The unit's type follows the start code (00 00 01, or its leading
    // zero bytes): types below 12 are slices.
    size_t header = start;
    while (header + 2 < next && !(data[header] == 0 && data[header + 1] == 0 && data[header + 2] == 1))
      ++header;
    const int type = header + 4 < next ? data[header + 4] >> 3 : -1;
    if (type >= 0 && type < 12) {
      work += largest;
      if (++vclUnits > kMaxSlices || largest > kMaxArea || work > kMaxWork) return start;
    } else if (type == kVpsType || type == kSpsType) {
      scanner.scan(data + start, next - start);
      const auto& spsMap = scanner.parser().store.spsMap;
      for (int32_t id = 0; id < 16; ++id)
        if (const vvc::VvcSps* sps = spsMap.lookup(id))
          largest = std::max(largest, uint64_t{sps->sps_pic_width_max_in_luma_samples} *
                                          sps->sps_pic_height_max_in_luma_samples);
    }
    start = next;
  }
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("BUSY_SLEEP_TIME", "0", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  vvc::setDiagnosticStream(sink);
  if (size < 2) return 0;
  size = 1 + withinBudget(data + 1, size - 1);
  if (size < 2) return 0;
  const int threads = data[0] % 3;
  const size_t split = (static_cast<size_t>(data[0] >> 2) * (size - 1)) / 63 + 1;

  vvc_decode_params params{};
  params.threads = threads;
  params.frameContexts = 1;
  params.extraPictures = 3;
  params.hashCheck = 1;
  // Workers that block until work is queued and start on it at once: with
  // the pool's default idle sleep every wait for a task of another thread
  // cost a millisecond or more, which made up most of a small input's time.
  params.scheduleMode = 5;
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
