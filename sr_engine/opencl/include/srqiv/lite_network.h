// A small convolutional network on the GPU through OpenCL: eight 3x3 and 1x1
// layers with leaky-ReLU activations and two residual additions, over one
// channel of W x H, giving four channels per pixel at W x H. Every tensor is a
// half-precision image; a caller-given rectangle (the hole) is left out of
// every layer, and cleared in the intermediates when it moves.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "srqiv/cl_runtime.h"

namespace srqiv::cl {

// The OpenCL C source of the network's kernels (lite_network.cpp), which the
// runtime builds as the program "lite_program".
extern const char* const kLiteProgramSource;

struct LiteRoi {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const LiteRoi& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// The mapped output of a run; releasing it unmaps the image. Empty (null
// data) when the run failed.
class LiteClOutput {
public:
    LiteClOutput() = default;
    LiteClOutput(void* data, std::function<void()> unmap) : data_(data), unmap_(std::move(unmap)) {}
    LiteClOutput(LiteClOutput&& o) noexcept : data_(o.data_), unmap_(std::move(o.unmap_)) {
        o.data_ = nullptr;
        o.unmap_ = nullptr;
    }
    LiteClOutput& operator=(LiteClOutput&& o) noexcept {
        if (this != &o) {
            release();
            data_ = o.data_;
            unmap_ = std::move(o.unmap_);
            o.data_ = nullptr;
            o.unmap_ = nullptr;
        }
        return *this;
    }
    ~LiteClOutput() { release(); }
    void* data() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }
    void release() {
        if (unmap_) unmap_();
        unmap_ = nullptr;
        data_ = nullptr;
    }

private:
    void* data_ = nullptr;
    std::function<void()> unmap_;
};

class LiteClNetwork {
public:
    explicit LiteClNetwork(ClDeviceRuntime* runtime);
    ~LiteClNetwork();
    LiteClNetwork(const LiteClNetwork&) = delete;
    LiteClNetwork& operator=(const LiteClNetwork&) = delete;

    // dataType: 1 = 8-bit normalised pixels, other non-zero = half floats.
    // layout: non-zero; 1 allows three channels (only the first plane is read).
    LiteClOutput run(const int* dataType, const int* layout, const void* source, int channels,
                     int width, int height, int strideBytes, float scale, float zeroPoint,
                     const LiteRoi& roi, size_t* rowPitchOut);
    bool ok() const { return ok_; }

    struct LaunchSizes {
        cl_command_queue queue;
        size_t global[2];
        size_t local[2];
        bool hasLocal;
    };
    LaunchSizes launchSizes(cl_kernel kernel) const;

private:
    bool allocateIoImages();
    void releaseIntermediates();
    LiteClOutput fail(bool disable);

    ClDeviceRuntime* runtime_;
    int dataType_ = 0;
    cl_kernel kernels_[6] = {};
    int width_ = 0;
    int height_ = 0;
    LiteRoi lastRoi_;
    cl_mem input_ = nullptr;
    cl_mem output_ = nullptr;
    std::vector<cl_mem> intermediates_;
    std::vector<cl_mem> weights_;
    std::vector<cl_mem> biases_;
    bool ok_ = false;
    cl_command_queue queue_ = nullptr;
    std::mutex mutex_;
};

// A network on the process-wide runtime, or null when there is none.
LiteClNetwork* createLiteClNetwork();

}  // namespace srqiv::cl
