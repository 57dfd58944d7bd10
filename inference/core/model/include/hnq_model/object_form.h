// The object form of the model format and its packers.
//
// Every table T has a mutable, owning record TObject (scalars start at their
// defaults, strings and vectors empty, nested tables null) and:
//   packT(builder, const TObject&)  writes T: children first in field order,
//       then the fields largest first, from the highest vtable offset down;
//       defaults, empty strings and empty vectors are left out (AttrEntry.key
//       is always written);
//   createT(builder, field values...) writes T from field values in field order
//       (nested parts as offsets already written), with the same omissions.
// ModelOpObject::params is an OpParamsHolder: a type value and an owned member
// object, with reset(), set(memberObject) and as<Table>() views. A table can be
// read back into its object form with T::UnPack() / T::UnPackTo().
#pragma once

#include <utility>

#include "hnq_model/schema.h"
// The object records' function bodies (unpacking, packing, copies,
// comparisons) live apart from the readers that the engine includes everywhere.
#include "hnq_model/model_graph_object_api.h"

namespace hnq {

#define HNQ_MODEL_TABLE(T)                                                         \
  inline flatbuffers::Offset<T> pack##T(flatbuffers::FlatBufferBuilder& builder,   \
                                        const T##Object& object) {                 \
    return Create##T(builder, &object);                                            \
  }                                                                                \
  template <typename... Fields>                                                    \
  inline flatbuffers::Offset<T> create##T(flatbuffers::FlatBufferBuilder& builder, \
                                          Fields&&... fields) {                    \
    return Create##T(builder, std::forward<Fields>(fields)...);                    \
  }
#include "hnq_model/model_tables.inc"
#undef HNQ_MODEL_TABLE

// Writes the member table the holder holds: 0 for type 0 and for types above 94.
// A holder of type 1 to 94 must hold its member object.
flatbuffers::Offset<void> packOpParams(flatbuffers::FlatBufferBuilder& builder,
                                       const OpParamsHolder& holder);

}  // namespace hnq
