// Data-type codes of the model format (TensorData.dataType, InputParams and
// several parameter tables) and the element sizes the tensor layer gives them.
#pragma once

#include <cstdint>

namespace hnq {

// The numbering of the format's data-type codes.
enum DataTypeCode : int32_t {
  DT_INVALID = 0,
  DT_FLOAT = 1,
  DT_DOUBLE = 2,  // held as 32-bit float
  DT_INT32 = 3,
  DT_UINT8 = 4,
  DT_INT16 = 5,
  DT_INT8 = 6,
  DT_STRING = 7,
  DT_COMPLEX64 = 8,
  DT_INT64 = 9,  // held as 32-bit integer
  DT_BOOL = 10,  // held as 32-bit integer
  DT_QINT8 = 11,
  DT_QUINT8 = 12,
  DT_QINT32 = 13,
  DT_BFLOAT16 = 14,  // held as 16-bit float
  DT_QINT16 = 15,
  DT_QUINT16 = 16,
  DT_UINT16 = 17,
  DT_COMPLEX128 = 18,
  DT_HALF = 19,  // constants only: halves in TensorData.uint8s, loaded as 32-bit float
};

// Element kinds the tensor layer maps the codes to.
enum class ElementKind : uint8_t { None, Float32, Int32, UInt8, Int16, Int8, Float16, UInt16 };

// The element kind of a code; None for the codes the tensor layer refuses
// ("Unsupported data type!"), including DT_HALF, which only constants carry.
ElementKind elementKindOf(int32_t code);

// Bytes per element of an element kind (0 for None).
int elementBytes(ElementKind kind);

}  // namespace hnq
