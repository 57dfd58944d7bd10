/*
 * Maps the format's data-type codes to the element kinds tensors are held in, and those kinds to
 * byte sizes; chained together, a code the tensor layer refuses comes out as 0 bytes per element.
 */
#include "hnq_model/data_type.h"

namespace hnq {

ElementKind elementKindOf(int32_t code) {
  switch (code) {
    case DT_FLOAT:
    case DT_DOUBLE:
      return ElementKind::Float32;
    case DT_INT32:
    case DT_INT64:
    case DT_BOOL:
    case DT_QINT32:
      return ElementKind::Int32;
    case DT_UINT8:
    case DT_QUINT8:
      return ElementKind::UInt8;
    case DT_INT16:
    case DT_QINT16:
      return ElementKind::Int16;
    case DT_INT8:
    case DT_QINT8:
      return ElementKind::Int8;
    case DT_BFLOAT16:
      return ElementKind::Float16;
    case DT_QUINT16:
    case DT_UINT16:
      return ElementKind::UInt16;
    // DT_INVALID, DT_STRING, both complex codes, DT_HALF and numbers outside the enum end here.
    default:
      return ElementKind::None;
  }
}

int elementBytes(ElementKind kind) {
  switch (kind) {
    case ElementKind::Float32:
    case ElementKind::Int32:
      return 4;
    case ElementKind::Int16:
    case ElementKind::Float16:
    case ElementKind::UInt16:
      return 2;
    case ElementKind::UInt8:
    case ElementKind::Int8:
      return 1;
    case ElementKind::None:
      break;
  }
  return 0;
}

}  // namespace hnq
