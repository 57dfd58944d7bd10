// Checks every model buffer passes before anything reads it.
#pragma once

#include <cstddef>

#include "hnq_model/schema.h"

namespace hnq {

// Limits of buffer verification.
constexpr unsigned kModelMaxDepth = 64;
constexpr unsigned kModelMaxTables = 1000000;

// Standard FlatBuffers verification of a complete buffer as a ModelGraph: table
// nesting depth at most 64, at most 1,000,000 tables, alignment checked, no file
// identifier, AttrEntry.key required, union type at most 94.
bool verifyModelGraph(const void* bytes, size_t length);

// The load-time validation pass over a verified model: refuses (with one error
// line under "HNQJNI") op types outside 0..604, tensor indexes outside the
// model's tensor table (ops, tensor descriptions, copy regions, sub-graphs, loop
// slots), constants without tensor data or with a data vector shorter than
// their shape needs, and copy regions or loop commands too short for their
// readers. After it passes, no value from the file indexes a table or a buffer
// unchecked.
bool validateModelGraph(const ModelGraph& graph);

// verifyModelGraph, then validateModelGraph: the root of an acceptable model, or
// null. A buffer that fails verification is not logged here (the caller words
// that message).
const ModelGraph* checkedModelGraph(const void* bytes, size_t length);

}  // namespace hnq
