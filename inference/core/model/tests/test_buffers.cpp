/*
 * Moves models between byte vectors and the object form for the tests, and reads field room
 * straight from a table's vtable.
 */
#include "test_buffers.h"

#include <fstream>
#include <iterator>

namespace hnq::test {

Bytes finished(const flatbuffers::FlatBufferBuilder& builder) {
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

Bytes packModel(const ModelGraphObject& graph) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(packModelGraph(builder, graph));
  return finished(builder);
}

std::unique_ptr<ModelGraphObject> unpackModel(const Bytes& bytes) {
  return UnPackModelGraph(bytes.data());
}

int vtableFieldCount(const flatbuffers::Table* table) {
  const auto* data = reinterpret_cast<const uint8_t*>(table);
  const uint8_t* vtable = data - flatbuffers::ReadScalar<flatbuffers::soffset_t>(data);
  // The vtable opens with its own byte size; after two 16-bit header words each slot takes 2
  // bytes, so size 10 gives 3.
  return (flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable) - 4) / 2;
}

}  // namespace hnq::test
