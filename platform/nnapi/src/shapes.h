// Parameters and output shapes of the operations the substitute runs.
#pragma once

#include <cstdint>
#include <vector>

#include "objects.h"

namespace nnsub {

struct Window {
    int32_t pad_left = 0, pad_right = 0, pad_top = 0, pad_bottom = 0;
    int32_t stride_w = 1, stride_h = 1;
    int32_t dilation_w = 1, dilation_h = 1;
    int32_t kernel_w = 1, kernel_h = 1;  // pooling window, or the filter's extent
    int32_t groups = 1;                  // grouped convolution
    int32_t depth_multiplier = 1;        // depthwise convolution
    int32_t fuse = 0;
    bool nchw = false;
};

int32_t scalar_i32(const ModelDesc& d, uint32_t index);
bool scalar_bool(const ModelDesc& d, uint32_t index);
// The window of a convolution or pooling operation (explicit padding forms).
Window read_window(const ModelDesc& d, const Operation& op);
// The output extent of a window along one axis; 0 or less when nothing fits.
int64_t window_out(int64_t in, int32_t kernel, int32_t dilation, int32_t stride, int32_t pad_a,
                   int32_t pad_b);
// NumPy-style broadcast of two shapes; false when they do not broadcast.
bool broadcast_shape(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                     std::vector<uint32_t>* out);
int infer_output_shape(const ModelDesc& d, const Operation& op, std::vector<uint32_t>* shape);

}  // namespace nnsub
