// Builders the convolution-family geometry rules share.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "hnq_geometry/geometry.h"

namespace hnq {

// The (first, last) output index o whose window start base + stride x o
// lies inside [0, extent); first > last when none does (or stride < 1). The
// start is 64-bit: a model's padding and dilation are any int, so a kernel
// offset minus the padding can leave 32 bits, and so can the index of the
// first usable window.
std::pair<int, int> usableWindows(int64_t base, int stride, int count, int extent);

// The element step between neighbouring windows of an axis, elementStride x
// windowStride. When the axis holds a single used window the step is never
// taken and may not fit in 32 bits; elementStride stands for it then.
int windowStep(int elementStride, int windowStride, int used);

// col becomes a virtual float [ic x kh x kw, batch x oh x ow] tensor: row
// (c x kh + ky) x kw + kx, column (b x oh + oy) x ow + ox holds input[b, c, iy, ix]
// with iy = oy x strideY - padY + ky x dilateY (ix likewise), 0 outside the
// input. pads is (padX, padY). extra shifts each tap's source by tap x extra;
// with a padSource, its element 0 fills the positions outside the input of
// every tap that has usable positions.
void buildIm2ColView(Tensor* col, Tensor* input, int ic, int kh, int kw, int batch, int oh, int ow, int ih,
                     int iw, int strideY, int strideX, int dilateY, int dilateX, std::pair<int, int> pads,
                     int extra, Tensor* padSource);

// The op as one step on NC4HW4 tensors: a planar or NHWC input and output get
// NC4HW4 copies through layout views. Always true.
bool wrapToNC4HW4(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                  GeometryContext& ctx, LoweredOpList& list);

// A ReLU6 op table clamping to [minValue, maxValue]; the caller finishes the builder.
flatbuffers::Offset<ModelOp> buildRelu6Op(flatbuffers::FlatBufferBuilder& builder, float minValue, float maxValue);

}  // namespace hnq
