/*
 * Turns a ge::Model into a compiled buffer in three calls made in order: CreateModelBuff
 * allocates, BuildIRModel checks the graph and fills the buffer, ReleaseModelBuff frees it. The
 * memory comes from malloc and belongs to the caller through ModelBufferData.
 */
#include "hiai_ddk/ir_build.h"

#include <android/log.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hiai_om/om.h"

namespace domi {
namespace {
constexpr const char* kTag = "HIAI_DDK";
// Counts buffers, not calls: a failed allocation or the release of a null buffer changes neither.
std::atomic<uint64_t> gCreated{0}, gReleased{0};
}  // namespace

ModelBuffCounts modelBuffCountsForTesting() {
  ModelBuffCounts c;
  c.created = gCreated.load();
  c.released = gReleased.load();
  return c;
}

bool HiaiIrBuild::CreateModelBuff(ge::Model& model, ModelBufferData& output) {
  ge::Buffer saved;
  if (model.Save(saved) != ge::GRAPH_SUCCESS) return false;
  // Room for the compiled model: the saved form plus its header.
  const size_t capacity = saved.GetSize() + 64;
  output.data = std::malloc(capacity);
  output.length = output.data ? uint32_t(capacity) : 0;
  if (output.data != nullptr) ++gCreated;
  return output.data != nullptr;
}

bool HiaiIrBuild::BuildIRModel(ge::Model& model, ModelBufferData& output) {
  ge::Buffer saved;
  if (model.Save(saved) != ge::GRAPH_SUCCESS || output.data == nullptr) return false;
  hiai_om::Graph graph;
  std::string error;
  if (!hiai_om::deserialise(saved.GetData(), saved.GetSize(), hiai_om::kSavedMagic, graph, &error)) return false;
  hiai_om::CheckedGraph checked;
  if (!hiai_om::checkGraph(graph, checked, &error)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "IR build refused: %s", error.c_str());
    // The allocation stays with the caller, who still has to release it.
    output.length = 0;
    return false;
  }
  const std::vector<uint8_t> compiled = hiai_om::serialise(graph, hiai_om::kCompiledMagic);
  // The block may move, so output must take the new pointer. On failure the old block is still
  // valid and still held by output.
  void* grown = std::realloc(output.data, compiled.size());
  if (grown == nullptr) return false;
  std::memcpy(grown, compiled.data(), compiled.size());
  output.data = grown;
  output.length = uint32_t(compiled.size());
  return true;
}

void HiaiIrBuild::ReleaseModelBuff(ModelBufferData& output) {
  if (output.data != nullptr) ++gReleased;
  std::free(output.data);
  output.data = nullptr;
  output.length = 0;
}

}  // namespace domi
