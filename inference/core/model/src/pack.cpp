/*
 * Packs the op-parameter union by handing over to the holder's own Pack.
 */
#include "hnq_model/object_form.h"

namespace hnq {

flatbuffers::Offset<void> packOpParams(flatbuffers::FlatBufferBuilder& builder,
                                       const OpParamsHolder& holder) {
  return holder.Pack(builder);
}

}  // namespace hnq
