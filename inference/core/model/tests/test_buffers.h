// Helpers shared by the model-format tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hnq_model/model_format.h"
#include "orvia_test/files.h"

namespace hnq::test {

using Bytes = std::vector<uint8_t>;

// The whole file; empty when it cannot be read.

// The finished bytes of a builder.
Bytes finished(const flatbuffers::FlatBufferBuilder& builder);

// Packs a whole model from its object form, finished as a root without file
// identifier.
Bytes packModel(const ModelGraphObject& graph);

// The object form of a (verified) model buffer.
std::unique_ptr<ModelGraphObject> unpackModel(const Bytes& bytes);

// Number of fields the vtable of a table gives room for.
int vtableFieldCount(const flatbuffers::Table* table);

}  // namespace hnq::test
