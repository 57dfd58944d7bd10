/*
 * Runs a fixed eight-layer convolution network on the GPU, from a one-channel input image to a
 * four-channel output that the host reads in place. The constructor uploads the parameters; each
 * run() then refreshes the images if the size or data type changed, copies the input in, clears
 * stale intermediates if the region moved, queues the layers and hands back the mapped output. A
 * mutex covers each run, and ok_ records whether the network is still usable. SRBackend creates
 * its network on first request and keeps the result, even a null one.
 */
#include "srqiv/lite_network.h"

#include <cstring>

#include "orvia_common/half_float.h"
#include "srqiv/qiv_log.h"
#include "srqiv/sr_backend.h"

namespace srqiv::cl {

const char* const kLiteProgramSource =
#include "lite_program.inc"
    ;

namespace {

// The trained parameters (tools/sr-networks/gen_lite_cl.py).
#include "lite_parameters.inc"

// The values index both kKernelNames and kernels_, so the enum and the name list must keep the
// same order.
enum Kernel { k3x3_1_4, k3x3_4_4, k1x1_4_4, k3x3_8_4, k3x3_8_4_last, kInvalidate };
const char* const kKernelNames[6] = {"conv3x3_1_4", "conv3x3_4_4", "conv1x1_4_4",
                                     "conv3x3_8_4", "conv3x3_8_4_last", "invalidate_image"};

// Copied byte for byte into each kernel's last argument, so the order and size of the fields must
// match the kernels' own struct: eleven fields of 4 bytes make the 44 checked below.
struct ConvConstants {
    cl_int inputWidth, inputHeight, inputChannel;
    cl_int roiBeginX, roiEndX, roiBeginY, roiEndY;
    cl_float actSlope;
    cl_int quantOutput;
    cl_float scale, zp;
};
static_assert(sizeof(ConvConstants) == 44, "the kernels' constants are 44 bytes");

constexpr cl_mem_flags kImageFlags = CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR;

// Stores the values as 16-bit halves, so 4 floats take 8 bytes. The driver copies them during the
// call, which lets the temporary vector go afterwards.
cl_mem makeBuffer(cl_context context, const float* values, size_t count, cl_int& err) {
    std::vector<uint16_t> halves(count);
    for (size_t i = 0; i < count; ++i) halves[i] = orvia::float_to_half(values[i]);
    return clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR,
                          count * 2, halves.data(), &err);
}

cl_mem makeImage(cl_context context, cl_channel_order order, cl_channel_type type, size_t w,
                 size_t h) {
    const cl_image_format format{order, type};
    cl_int err = CL_SUCCESS;
    cl_mem image = clCreateImage2D(context, kImageFlags, &format, w, h, 0, nullptr, &err);
    return err == CL_SUCCESS ? image : nullptr;
}

// Clearing the handle makes a second release do nothing, which allocateIoImages() and the
// destructor rely on.
void releaseMem(cl_mem& m) {
    if (m != nullptr) clReleaseMemObject(m);
    m = nullptr;
}

}  // namespace

LiteClNetwork::LiteClNetwork(ClDeviceRuntime* runtime) : runtime_(runtime) {
    for (int i = 0; i < 6; ++i) kernels_[i] = runtime_->buildKernel("lite_program", kKernelNames[i], {});
    ok_ = true;
    cl_int err = CL_SUCCESS;
    // No properties means an in-order queue. run() depends on that: its layers read each other's
    // images without events or barriers between them.
    queue_ = clCreateCommandQueue(runtime_->context(), runtime_->device(), 0, &err);
    if (err != CL_SUCCESS) {
        QIV_LOGE("Fail to create queue for lite.\n");
        ok_ = false;
    }
    // The index is the layer's position in run()'s table, so weights_ and biases_ must stay in
    // that order.
    for (int layer = 0; layer < 8; ++layer) {
        weights_.push_back(makeBuffer(runtime_->context(), kLiteWeights[layer], kLiteWeightCounts[layer], err));
        if (err != CL_SUCCESS) {
            QIV_LOGE("Fail to allocate weight for lite.\n");
            ok_ = false;
            return;
        }
    }
    for (int layer = 0; layer < 8; ++layer) {
        biases_.push_back(makeBuffer(runtime_->context(), kLiteBiases[layer], 4, err));
        if (err != CL_SUCCESS) {
            QIV_LOGE("Fail to allocate bias for lite.\n");
            ok_ = false;
            return;
        }
    }
}

LiteClNetwork::~LiteClNetwork() {
    if (queue_ != nullptr) clReleaseCommandQueue(queue_);
    for (cl_mem& m : biases_) releaseMem(m);
    for (cl_mem& m : weights_) releaseMem(m);
    releaseIntermediates();
    releaseMem(output_);
    releaseMem(input_);
    for (cl_kernel k : kernels_)
        if (k != nullptr) clReleaseKernel(k);
}

// The list is emptied as well, because run() appends the new images and addresses them by index
// from 0.
void LiteClNetwork::releaseIntermediates() {
    for (cl_mem& m : intermediates_) releaseMem(m);
    intermediates_.clear();
}

// Reads width_, height_ and dataType_, so these must be updated before the call. Data type 1 gets
// 8-bit normalised pixels, others half floats. A failure disables the network whatever the caller
// then passes to fail().
bool LiteClNetwork::allocateIoImages() {
    releaseMem(input_);
    releaseMem(output_);
    const cl_channel_type type = dataType_ == 1 ? CL_UNORM_INT8 : CL_HALF_FLOAT;
    input_ = makeImage(runtime_->context(), CL_R, type, width_, height_);
    output_ = makeImage(runtime_->context(), CL_RGBA, type, width_, height_);
    if (input_ == nullptr || output_ == nullptr) {
        ok_ = false;
        return false;
    }
    return true;
}

LiteClNetwork::LaunchSizes LiteClNetwork::launchSizes(cl_kernel kernel) const {
    size_t limit = 0;
    clGetKernelWorkGroupInfo(kernel, runtime_->device(), CL_KERNEL_WORK_GROUP_SIZE, sizeof(limit),
                             &limit, nullptr);
    LaunchSizes sizes{queue_, {size_t(width_), size_t(height_)}, {0, 0}, false};
    if (limit >= 64) {
        // Rounds up to a multiple of the 8 x 8 group, as OpenCL 1.x requires: a width of 19
        // becomes 24, while 16 stays 16. The added work items lie beyond the image's edge. Below a
        // limit of 64 the exact size is used and the driver picks the group.
        sizes.global[0] = (size_t(width_) + 7) / 8 * 8;
        sizes.global[1] = (size_t(height_) + 7) / 8 * 8;
        sizes.local[0] = sizes.local[1] = 8;
        sizes.hasLocal = true;
    } else {
        QIV_LOGE("Kernel Workgroup size less than 64 which is not good.\n");
    }
    return sizes;
}

// Call only with mutex_ held, since it unlocks it. Disabling is permanent: only the constructor
// ever sets ok_ to true.
LiteClOutput LiteClNetwork::fail(bool disable) {
    if (disable) ok_ = false;
    mutex_.unlock();
    return {};
}

LiteClOutput LiteClNetwork::run(const int* dataType, const int* layout, const void* source,
                                int channels, int width, int height, int strideBytes, float scale,
                                float zeroPoint, const LiteRoi& roi, size_t* rowPitchOut) {
    // A call that arrives during another run returns an empty output at once instead of waiting.
    if (!mutex_.try_lock()) return {};
    if (*dataType == 0 || *layout == 0) {
        QIV_LOGE("Invalid datatype or layout for lite model.\n");
        return fail(false);
    }
    if (!ok_) {
        QIV_LOGE("ROI is shut down for some reason.\n");
        return fail(false);
    }
    const size_t element = *dataType == 1 ? 1 : 2;
    cl_context context = runtime_->context();
    bool fresh = false;
    if (width != width_ || height != height_) {
        // Recorded first because the allocation reads them. Failures in this branch disable the
        // network, as a retry at the same size would skip the branch and find images missing.
        width_ = width;
        height_ = height;
        dataType_ = *dataType;
        if (!allocateIoImages()) return fail(true);
        releaseIntermediates();
        for (int i = 0; i < 4; ++i) {
            intermediates_.push_back(makeImage(context, CL_RGBA, CL_HALF_FLOAT, width_, height_));
            if (intermediates_.back() == nullptr) return fail(true);
        }
        // A single zero pixel, bound as the residual input of the last three layers, which have no
        // earlier image to pass there.
        intermediates_.push_back(makeImage(context, CL_RGBA, CL_HALF_FLOAT, 1, 1));
        if (intermediates_.back() == nullptr) return fail(true);
        const size_t origin[3] = {0, 0, 0}, region[3] = {1, 1, 1};
        size_t pitch = 0;
        cl_int err = CL_SUCCESS;
        void* z = clEnqueueMapImage(queue_, intermediates_[4], CL_TRUE, CL_MAP_WRITE_INVALIDATE_REGION,
                                    origin, region, &pitch, nullptr, 0, nullptr, nullptr, &err);
        if (err != CL_SUCCESS || z == nullptr) {
            QIV_LOGE("Fail to map residual to host, try later.\n");
            return fail(true);
        }
        // Four half-float channels; all bits zero is 0.0 in that format.
        std::memset(z, 0, 4 * sizeof(uint16_t));
        clEnqueueUnmapMemObject(queue_, intermediates_[4], z, 0, nullptr, nullptr);
        fresh = true;
    } else if (*dataType != dataType_) {
        // Only the input and output images depend on the data type; the intermediates are half
        // floats either way and are kept.
        dataType_ = *dataType;
        if (!allocateIoImages()) return fail(false);
    }
    // One channel is accepted in any non-zero layout, three only in layout 1. For three channels
    // too, the copy below takes just height_ rows of one value per pixel.
    if (!(channels == 1 || (channels == 3 && *layout == 1))) {
        QIV_LOGE("Unsupported for input data NHWC whose C > 1.\n");
        return fail(true);
    }

    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {size_t(width_), size_t(height_), 1};
    size_t pitch = 0;
    cl_int err = CL_SUCCESS;
    // The mapping discards the old contents, so every pixel has to be written. The driver chooses
    // the row pitch, which need not equal the caller's stride.
    auto* mapped = static_cast<unsigned char*>(
        clEnqueueMapImage(queue_, input_, CL_TRUE, CL_MAP_WRITE_INVALIDATE_REGION, origin, region,
                          &pitch, nullptr, 0, nullptr, nullptr, &err));
    if (err != CL_SUCCESS || mapped == nullptr) {
        QIV_LOGE("Fail to map input to host, try later.\n");
        return fail(false);
    }
    const auto* src = static_cast<const unsigned char*>(source);
    const size_t rowBytes = size_t(width_) * element;
    // With differing row lengths only the pixels of each row are copied: at width 19, 8-bit and
    // stride 24, row 2 is the 19 bytes from offset 48.
    if (size_t(strideBytes) != pitch) {
        QIV_LOGI("Input stride:%d is not equal to cl stride:%d which is bad!\n", strideBytes, int(pitch));
        for (int r = 0; r < height_; ++r)
            std::memcpy(mapped + size_t(r) * pitch, src + size_t(r) * size_t(strideBytes), rowBytes);
    } else {
        // The last row is copied without its padding, so the source need not extend past its final
        // pixel.
        std::memcpy(mapped, src, pitch * size_t(height_ - 1) + rowBytes);
    }
    if (clEnqueueUnmapMemObject(queue_, input_, mapped, 0, nullptr, nullptr) != CL_SUCCESS) {
        QIV_LOGE("Fail to unmap input from host, try later.\n");
        return fail(false);
    }

    // The region becomes begin and end coordinates: x 5 with width 6 gives 5 and 11. The slope is
    // a placeholder that each pass overwrites before its launch.
    ConvConstants c{width_, height_, channels, roi.x, roi.x + roi.width, roi.y, roi.y + roi.height,
                    0.0f, *dataType == 1 ? 1 : 0, scale, zeroPoint};
    auto enqueue = [&](cl_kernel kernel) {
        LaunchSizes s = launchSizes(kernel);
        cl_event event = nullptr;
        clEnqueueNDRangeKernel(s.queue, kernel, 2, nullptr, s.global, s.hasLocal ? s.local : nullptr,
                               0, nullptr, &event);
        // Nothing waits on single launches, so the event is dropped at once; clFinish() below
        // waits for them all.
        if (event != nullptr) clReleaseEvent(event);
    };
    auto setMem = [](cl_kernel kernel, cl_uint index, const cl_mem& m) {
        clSetKernelArg(kernel, index, sizeof(cl_mem), &m);
    };
    std::vector<cl_mem>& im = intermediates_;
    // The layers skip the region, so reused intermediates would still hold an earlier run's values
    // inside a region that has moved. The output is not cleared and keeps its old pixels there.
    if (!fresh && !(roi == lastRoi_)) {
        QIV_LOGI("Invalidate intermediates of Lite.\n");
        cl_kernel k = kernels_[kInvalidate];
        for (cl_uint i = 0; i < 4; ++i) setMem(k, i, im[i]);
        c.actSlope = 0.0f;
        clSetKernelArg(k, 4, sizeof(c), &c);
        enqueue(k);
    }
    // Inputs that a kernel does not take are null.
    struct Layer {
        Kernel kernel;
        cl_mem in0, in1, out, residual;
        float slope;
    };
    // Four images serve all the layers, each overwritten only after its last reader: im[0] from
    // the first layer is last read by the fourth and rewritten by the fifth. The sixth and seventh
    // layers share inputs and slope but not weights; their two results together feed the last
    // layer. Reordering rows breaks this reuse and the pairing with weights_ and biases_.
    const Layer layers[8] = {
        {k3x3_1_4, input_, nullptr, im[0], nullptr, 0.4957f},
        {k3x3_4_4, im[0], nullptr, im[1], nullptr, 0.3523f},
        {k1x1_4_4, im[1], nullptr, im[2], nullptr, 0.2701f},
        {k3x3_8_4, im[2], im[0], im[3], im[1], -0.3449f},
        {k3x3_8_4, im[3], im[1], im[0], im[2], 0.0905f},
        {k3x3_8_4, im[0], im[2], im[1], im[4], 0.2538f},
        {k3x3_8_4, im[0], im[2], im[3], im[4], 0.2538f},
        {k3x3_8_4_last, im[1], im[3], output_, im[4], 1.0f},
    };
    for (int n = 0; n < 8; ++n) {
        const Layer& l = layers[n];
        cl_kernel k = kernels_[l.kernel];
        // Null images take up no argument slot, so later indices shift: the first layer has its
        // constants at 4, the fourth at 6.
        cl_uint arg = 0;
        setMem(k, arg++, l.in0);
        if (l.in1 != nullptr) setMem(k, arg++, l.in1);
        setMem(k, arg++, l.out);
        if (l.residual != nullptr) setMem(k, arg++, l.residual);
        setMem(k, arg++, weights_[n]);
        setMem(k, arg++, biases_[n]);
        // Arguments are captured when a kernel is queued, so the same struct, and the same kernel
        // object, can be changed for the next layer while earlier ones are pending.
        c.actSlope = l.slope;
        clSetKernelArg(k, arg, sizeof(c), &c);
        enqueue(k);
    }
    clFinish(queue_);
    void* out = clEnqueueMapImage(queue_, output_, CL_TRUE, CL_MAP_READ, origin, region, &pitch,
                                  nullptr, 0, nullptr, nullptr, &err);
    if (err != CL_SUCCESS || out == nullptr) {
        QIV_LOGE("Fail to unmap result to host, try later.\n");
        return fail(false);
    }
    // From here on pitch describes the output image. The caller must step rows by it, as it may
    // exceed the width times the pixel size.
    if (rowPitchOut != nullptr) *rowPitchOut = pitch;
    // Updated only on success, so after a failed run the next one still compares with the region
    // of the last completed run.
    lastRoi_ = roi;
    // The unmap holds its own references, so the output may outlive the network.
    cl_command_queue queue = queue_;
    cl_mem image = output_;
    clRetainCommandQueue(queue);
    clRetainMemObject(image);
    // The image stays mapped after the unlock, and a run at the same size writes to it again, so
    // the caller should release the output first.
    mutex_.unlock();
    return LiteClOutput(out, [queue, image, out] {
        clEnqueueUnmapMemObject(queue, image, out, 0, nullptr, nullptr);
        // Submits the unmap, as nobody waits for it here.
        clFlush(queue);
        clReleaseMemObject(image);
        clReleaseCommandQueue(queue);
    });
}

// The caller owns the new network. It can be non-null and still unusable if its queue or buffers
// failed, so ok() has to be checked too.
LiteClNetwork* createLiteClNetwork() {
    static ClDeviceRuntime* runtime = getClDeviceRuntime();
    return runtime != nullptr ? new LiteClNetwork(runtime) : nullptr;
}

}  // namespace srqiv::cl

std::shared_ptr<srqiv::cl::LiteClNetwork>& SRBackend::liteNetwork() {
    if (!lite_requested) {
        // Set before the attempt, so that a failed creation is not repeated on each request.
        lite_requested = true;
        lite_network.reset(srqiv::cl::createLiteClNetwork());
    }
    return lite_network;
}

// The answer can change from true to false later, when a run disables the network. The first call
// may be slow, as it creates the network.
bool SRBackend::hasLiteNetwork() {
    const auto& network = liteNetwork();
    return network != nullptr && network->ok();
}
