// libSRQIV's OpenCL road: the entry points are bound at run time from the
// first library of a fixed list that opens (libSRQIV links no OpenCL library),
// and one process-wide device runtime picks the GPU, creates the context and
// builds kernels from the programs embedded in the library, with a cache.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 200
#endif
#ifndef CL_USE_DEPRECATED_OPENCL_1_1_APIS
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#endif
#ifndef CL_USE_DEPRECATED_OPENCL_1_2_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#endif
#include <CL/cl.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace srqiv::cl {

// Tried in this order; the first that opens ends the search.
const std::vector<std::string>& clLibraryPaths();

// The entry points: core first, then shared virtual memory. X(name).
#define SRQIV_CL_CORE_ENTRY_POINTS(X) \
    X(clGetPlatformIDs) X(clGetPlatformInfo) X(clBuildProgram) X(clEnqueueNDRangeKernel) \
    X(clSetKernelArg) X(clReleaseKernel) X(clCreateProgramWithSource) X(clCreateBuffer) \
    X(clCreateImage2D) X(clRetainKernel) X(clCreateKernel) X(clGetProgramInfo) X(clFlush) \
    X(clFinish) X(clReleaseProgram) X(clRetainContext) X(clGetContextInfo) \
    X(clCreateProgramWithBinary) X(clCreateCommandQueue) X(clReleaseCommandQueue) \
    X(clEnqueueMapBuffer) X(clEnqueueMapImage) X(clEnqueueCopyImage) X(clRetainProgram) \
    X(clGetProgramBuildInfo) X(clEnqueueReadBuffer) X(clEnqueueWriteBuffer) X(clWaitForEvents) \
    X(clReleaseEvent) X(clCreateContext) X(clCreateContextFromType) X(clReleaseContext) \
    X(clRetainCommandQueue) X(clEnqueueUnmapMemObject) X(clRetainMemObject) \
    X(clReleaseMemObject) X(clGetDeviceInfo) X(clGetDeviceIDs) X(clRetainEvent) \
    X(clGetKernelWorkGroupInfo) X(clGetEventInfo) X(clGetEventProfilingInfo) \
    X(clGetMemObjectInfo) X(clGetImageInfo) X(clEnqueueReadImage) X(clEnqueueWriteImage)
#define SRQIV_CL_SVM_ENTRY_POINTS(X) \
    X(clSVMAlloc) X(clSVMFree) X(clEnqueueSVMMap) X(clEnqueueSVMUnmap) X(clSetKernelArgSVMPointer)

struct ClEntryTable {
#define SRQIV_CL_SLOT(name) decltype(&::name) name = nullptr;
    SRQIV_CL_CORE_ENTRY_POINTS(SRQIV_CL_SLOT)
    SRQIV_CL_SVM_ENTRY_POINTS(SRQIV_CL_SLOT)
#undef SRQIV_CL_SLOT
    void* library = nullptr;
    bool coreSymbolMissing = false;
    bool svmSymbolMissing = false;

    // Opens the library and binds every name; true whenever it opens, also
    // when names are missing (the flags say which kind).
    bool loadFromPath(const std::string& path);
    // True when no library is held or dlclose succeeded.
    bool unload();
};

// Once per process; false when no library of the list opens (the table is
// then dropped for good).
bool loadClEntryTable();
ClEntryTable* getClEntryTable();
void unloadClLibrary();

enum class ClGpuType : int { Mali = 0, Adreno = 1, Amd = 2, Other = 3 };

struct ClProgramKey {
    std::string program;
    std::string kernel;
    std::string options;
    bool operator<(const ClProgramKey& o) const {
        return std::tie(program, kernel, options) < std::tie(o.program, o.kernel, o.options);
    }
};

class ClDeviceRuntime {
public:
    ClDeviceRuntime();
    ~ClDeviceRuntime();
    ClDeviceRuntime(const ClDeviceRuntime&) = delete;
    ClDeviceRuntime& operator=(const ClDeviceRuntime&) = delete;

    // A new kernel (one reference, the caller's), or null.
    cl_kernel buildKernel(const std::string& programName, const std::string& kernelName,
                          const std::set<std::string>& options);
    bool loadProgramSource(const std::string& programName, cl_program& program);
    bool buildProgram(const std::string& options, cl_program program);

    cl_context context() const { return context_; }
    cl_device_id device() const { return device_; }
    const std::string& deviceName() const { return deviceName_; }
    float openClVersion() const { return version_; }
    ClGpuType gpuType() const { return gpuType_; }
    uint64_t globalMemCacheSize() const { return globalMemCacheSize_; }
    uint32_t computeUnits() const { return computeUnits_; }
    uint32_t maxClockFrequency() const { return maxClockFrequency_; }
    bool fp16Supported() const { return fp16_; }
    bool initialised() const { return initialised_; }
    size_t cachedPrograms() const { return programCache_.size(); }

private:
    void construct();

    cl_context context_ = nullptr;
    cl_device_id device_ = nullptr;
    std::string defaultBuildOptions_ = " -cl-mad-enable ";
    std::string deviceName_;
    float version_ = 1.0f;
    ClGpuType gpuType_ = ClGpuType::Other;
    uint64_t globalMemCacheSize_ = 0;
    uint32_t computeUnits_ = 0;
    uint32_t maxClockFrequency_ = 0;
    bool fp16_ = false;
    bool initialised_ = false;
    std::map<ClProgramKey, cl_program> programCache_;
};

// The process-wide runtime, or null when OpenCL is unusable here (no library,
// missing entry points, no GPU, no half precision). Fixed after the first call.
ClDeviceRuntime* getClDeviceRuntime();

}  // namespace srqiv::cl
