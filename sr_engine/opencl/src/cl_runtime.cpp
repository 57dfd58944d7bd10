/*
 * Opens an OpenCL driver at run time, binds its functions into one process-wide table, and builds
 * a GPU context and kernels on top of it. getClDeviceRuntime() sets the order: load the table,
 * check that its core entry points are complete, then construct the device runtime, whose OpenCL
 * calls depend on those bindings. Each of these steps runs once per process and its failure is
 * remembered as well. After that, buildKernel() turns a program name, a kernel name and options
 * into a kernel, going through a cache of programs owned by the runtime.
 */
#include "srqiv/cl_runtime.h"
#include "srqiv/lite_network.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "srqiv/qiv_log.h"

namespace srqiv::cl {

namespace {

// Built when the library loads, as the device's library list.
const std::vector<std::string> gLibraryPaths = {
    "libOpenCL.so",
    "libGLES_mali.so",
    "libmali.so",
    "/system/vendor/lib64/libOpenCL.so",
    "/system/lib64/libOpenCL.so",
    "/system/vendor/lib64/egl/libGLES_mali.so",
    "/system/lib64/egl/libGLES_mali.so",
};

// Null until the first load, and null again if no library could be opened; a non-null table may
// still lack entry points.
std::shared_ptr<ClEntryTable> gTable;
std::once_flag gLoadOnce;
bool gLoaded = false;

// Filled on the first call. "lite_program" is its single key, so loadProgramSource() fails for
// other names.
std::map<std::string, std::string>& programSources() {
    static std::map<std::string, std::string> sources = {{"lite_program", kLiteProgramSource}};
    return sources;
}

// The flag is only raised, never lowered, so one flag shared by a whole group of lookups ends up
// true if a single one failed. The failed slot itself holds null.
template <typename F>
void bind(void* library, const char* name, F& slot, bool& missing) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    if (slot == nullptr) missing = true;
}

// A string property: size query, value query, terminating NUL dropped.
template <typename Query>
bool queryString(Query query, std::string& out) {
    // The buffer has one zeroed byte more than the reported size, so it is terminated even if the
    // driver writes no NUL. "Mali-G76" reports 9 bytes and yields 8 characters. On failure the
    // caller's string is left untouched.
    size_t size = 0;
    if (query(0, nullptr, &size) != CL_SUCCESS) return false;
    std::vector<char> buffer(size + 1, '\0');
    if (query(size, buffer.data(), nullptr) != CL_SUCCESS) return false;
    out.assign(buffer.data(), strnlen(buffer.data(), size));
    return true;
}

}  // namespace

const std::vector<std::string>& clLibraryPaths() { return gLibraryPaths; }

// True means that the library opened, not that it is complete: absent functions show only in the
// two missing flags, which the caller has to check.
bool ClEntryTable::loadFromPath(const std::string& path) {
    // RTLD_NOW resolves the library's own dependencies here, so one with unresolved functions
    // fails to open and the search can go on to the next path.
    library = dlopen(path.c_str(), RTLD_NOW);
    if (library == nullptr) return false;
    // Table order, except that clEnqueueCopyImage is looked up after
    // clGetImageInfo; no lookup stops the others.
#define SRQIV_CL_BIND_CORE(name) \
    if (std::strcmp(#name, "clEnqueueCopyImage") != 0) bind(library, #name, name, coreSymbolMissing);
    SRQIV_CL_CORE_ENTRY_POINTS(SRQIV_CL_BIND_CORE)
#undef SRQIV_CL_BIND_CORE
    bind(library, "clEnqueueCopyImage", clEnqueueCopyImage, coreSymbolMissing);
#define SRQIV_CL_BIND_SVM(name) bind(library, #name, name, svmSymbolMissing);
    SRQIV_CL_SVM_ENTRY_POINTS(SRQIV_CL_BIND_SVM)
#undef SRQIV_CL_BIND_SVM
    return true;
}

// Closing twice is harmless, and a failed dlclose keeps the handle so that it can be tried again.
// The bound slots keep their addresses, so no OpenCL call may follow a successful unload.
bool ClEntryTable::unload() {
    if (library == nullptr) return true;
    if (dlclose(library) != 0) return false;
    library = nullptr;
    return true;
}

bool loadClEntryTable() {
    // A failed search also counts as done, so later calls return false without trying the paths
    // again.
    std::call_once(gLoadOnce, [] {
        if (!gTable) gTable = std::make_shared<ClEntryTable>();
        if (gTable->library != nullptr) {
            gLoaded = true;
            return;
        }
        // The first path that opens ends the search, even if that library lacks entry points and a
        // later one would have them all.
        for (const std::string& path : gLibraryPaths) {
            if (gTable->loadFromPath(path)) {
                gLoaded = true;
                return;
            }
        }
        // Dropping the table lets getClDeviceRuntime() tell "nothing opened" (null) from "opened
        // but incomplete".
        gTable.reset();
    });
    return gLoaded;
}

ClEntryTable* getClEntryTable() { return gTable.get(); }

void unloadClLibrary() {
    if (gTable) gTable->unload();
}

ClDeviceRuntime::ClDeviceRuntime() { construct(); }

// Each early return skips the assignment of initialised_ at the end, which is how
// getClDeviceRuntime() learns that no usable device was found.
void ClDeviceRuntime::construct() {
    cl_uint count = 0;
    clGetPlatformIDs(0, nullptr, &count);
    std::vector<cl_platform_id> platforms(count);
    if (count > 0) clGetPlatformIDs(count, platforms.data(), nullptr);
    if (platforms.empty()) {
        QIV_LOGE("Fail to utilize cl.\n");
        return;
    }
    // Only the first platform is used below, so an NVIDIA one is swapped to the front. With a
    // single platform the name is not even read; with several, a failed name query gives up
    // altogether.
    if (platforms.size() > 1) {
        for (size_t i = 0; i < platforms.size(); ++i) {
            std::string name;
            cl_int err = CL_SUCCESS;
            // Keeps the error code for the log, since queryString() reports only success or
            // failure.
            auto query = [&](size_t size, void* value, size_t* ret) {
                err = clGetPlatformInfo(platforms[i], CL_PLATFORM_NAME, size, value, ret);
                return err;
            };
            if (!queryString(query, name)) {
                QIV_LOGE("CL ERROR CODE : %d, info:%s \n\n", err, "getPlatform");
                QIV_LOGE("Fail to utilize cl.\n");
                return;
            }
            if (name.find("NVIDIA") != std::string::npos) {
                std::swap(platforms[0], platforms[i]);
                break;
            }
        }
    }
    cl_platform_id platform = platforms[0];

    cl_uint deviceCount = 0;
    cl_int err = clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 0, nullptr, &deviceCount);
    std::vector<cl_device_id> devices(deviceCount);
    if (err == CL_SUCCESS && deviceCount > 0)
        err = clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, deviceCount, devices.data(), nullptr);
    // A GPU on another platform is not looked for: if the chosen one has none, construction stops
    // here.
    if (err != CL_SUCCESS || deviceCount == 0) {
        QIV_LOGE("Fail to find gpu.\n");
        return;
    }
    device_ = devices[0];

    auto deviceString = [&](cl_device_info info, std::string& out) {
        return queryString(
            [&](size_t size, void* value, size_t* ret) {
                return clGetDeviceInfo(device_, info, size, value, ret);
            },
            out);
    };
    std::string version, vendor;
    // The results are not checked: a failed query leaves its string empty, which then matches no
    // device family below.
    deviceString(CL_DEVICE_NAME, deviceName_);
    deviceString(CL_DEVICE_VERSION, version);
    deviceString(CL_DEVICE_VENDOR, vendor);
    QIV_LOGI("Use GPU: %s, %s, %s\n", deviceName_.c_str(), vendor.c_str(), version.c_str());
    float parsed = 0.0f;
    // Skips the first word and reads the number after it: "OpenCL 2.1 v1.r26p0-01rel0" gives 2.1.
    // Skipped fields are not counted, hence the comparison with 1. Without a number version_ keeps
    // its initial value.
    if (std::sscanf(version.c_str(), "%*s%f%*s", &parsed) == 1) version_ = parsed;

    // Adreno needs the exact name, so one with a model number added falls through to Other. Mali
    // may appear anywhere in the name, and AMD is told by its vendor string.
    if (deviceName_ == "QUALCOMM Adreno(TM)")
        gpuType_ = ClGpuType::Adreno;
    else if (deviceName_.find("Mali") != std::string::npos)
        gpuType_ = ClGpuType::Mali;
    else if (vendor.find("Advanced Micro Devices") != std::string::npos)
        gpuType_ = ClGpuType::Amd;
    else
        gpuType_ = ClGpuType::Other;

    std::string extensions;
    queryString(
        [&](size_t size, void* value, size_t* ret) {
            return clGetPlatformInfo(platform, CL_PLATFORM_EXTENSIONS, size, value, ret);
        },
        extensions);

    // Qualcomm's context hints: performance high, priority low.
    const cl_context_properties hints[] = {0x40C2, 0x40C3, 0x40C9, 0x40CC, 0};
    const cl_context_properties* properties =
        (gpuType_ == ClGpuType::Adreno && extensions != " ") ? hints : nullptr;
    err = CL_SUCCESS;
    context_ = clCreateContext(properties, 1, &device_, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) QIV_LOGE("CL ERROR CODE : %d, info:%s \n\n", err, "context");

    clGetDeviceInfo(device_, CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, sizeof(cl_ulong), &globalMemCacheSize_,
                    nullptr);
    clGetDeviceInfo(device_, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(cl_uint), &computeUnits_, nullptr);
    clGetDeviceInfo(device_, CL_DEVICE_MAX_CLOCK_FREQUENCY, sizeof(cl_uint), &maxClockFrequency_,
                    nullptr);
    // Half precision needs both a successful query and a non-zero mask, as a device without it may
    // either reject the query or report no capabilities.
    cl_device_fp_config half = 0;
    fp16_ = clGetDeviceInfo(device_, 0x1033 /* CL_DEVICE_HALF_FP_CONFIG */, sizeof(half), &half,
                            nullptr) == CL_SUCCESS &&
            half != 0;
    initialised_ = true;
}

// The cache owns one reference to each program. Entries are null where no program object could be
// made.
ClDeviceRuntime::~ClDeviceRuntime() {
    for (auto& entry : programCache_)
        if (entry.second != nullptr) clReleaseProgram(entry.second);
    if (context_ != nullptr) clReleaseContext(context_);
}

bool ClDeviceRuntime::loadProgramSource(const std::string& programName, cl_program& program) {
    auto found = programSources().find(programName);
    if (found == programSources().end()) {
        QIV_LOGE("Can't find program source !\n\n");
        program = nullptr;
        return false;
    }
    const std::string source = found->second;
    const char* text = source.c_str();
    const size_t length = source.size();
    cl_int err = CL_SUCCESS;
    program = clCreateProgramWithSource(context_, 1, &text, &length, &err);
    return program != nullptr;
}

// Compiles synchronously, as no callback is passed. The compiler's log is fetched only for a real
// build error; other failures, such as rejected arguments, leave just the error code.
bool ClDeviceRuntime::buildProgram(const std::string& options, cl_program program) {
    cl_int result = clBuildProgram(program, 1, &device_, options.c_str(), nullptr, nullptr);
    if (result == CL_SUCCESS) return true;
    cl_build_status status = CL_BUILD_NONE;
    clGetProgramBuildInfo(program, device_, CL_PROGRAM_BUILD_STATUS, sizeof(status), &status, nullptr);
    if (status == CL_BUILD_ERROR) {
        std::string log;
        queryString(
            [&](size_t size, void* value, size_t* ret) {
                return clGetProgramBuildInfo(program, device_, CL_PROGRAM_BUILD_LOG, size, value, ret);
            },
            log);
        QIV_LOGE("Program build log: %s \n\n", log.c_str());
    }
    QIV_LOGE("Build program failed, err:%d ! \n\n", result);
    return false;
}

// Returns a kernel that the caller must release, or null on failure.
cl_kernel ClDeviceRuntime::buildKernel(const std::string& programName, const std::string& kernelName,
                                       const std::set<std::string>& optionSet) {
    std::string options =
        fp16_ ? "-DFTYPE=half -DFTYPE4=half4 -DFTYPE8=half8 -DFTYPE16=half16 -DRIM_F=read_imageh "
                "-DWIM_F=write_imageh -DQIV_SUPPORT_FP16"
              : "-DFTYPE=float -DFTYPE4=float4 -DFTYPE8=float8 -DRIM_F=read_imagef "
                "-DFTYPE16=float16 -DWIM_F=write_imagef";
    if (gpuType_ == ClGpuType::Adreno) options += " -DGPU_ARDENO=1 ";
    if (gpuType_ == ClGpuType::Mali) options += " -DGPU_MALI=1 ";
    // A std::set iterates in sorted order, so equal option sets give the same string, and thus the
    // same cache key, however they were filled.
    for (const std::string& option : optionSet) options += " " + option;
    options += defaultBuildOptions_;

    // The kernel name is part of the key, so each kernel gets a program of its own although they
    // share one source: six kernels of "lite_program" make six entries.
    const ClProgramKey key{programName, kernelName, options};
    cl_program program = nullptr;
    auto cached = programCache_.find(key);
    if (cached != programCache_.end()) {
        program = cached->second;
        if (program != nullptr) clRetainProgram(program);
    } else {
        bool built = loadProgramSource(programName, program) && buildProgram(options, program);
        if (!built)
            QIV_LOGI("programName.c_str()=s %s in %s, %d \n\n", programName.c_str(), "build_kernel",
                     135);
        // Failures are cached too, so a broken program is not compiled again. The cache keeps the
        // reference from creation, and the extra one taken next, as on a cache hit, is dropped
        // after the kernel is created.
        programCache_.emplace(key, program);
        if (program != nullptr) clRetainProgram(program);
    }
    cl_int err = CL_INVALID_PROGRAM;
    cl_kernel kernel = program != nullptr ? clCreateKernel(program, kernelName.c_str(), &err) : nullptr;
    if (err != CL_SUCCESS) QIV_LOGE("CL ERROR CODE : %d, info:%s \n\n", err, "getKernel");
    if (program != nullptr) clReleaseProgram(program);
    return err == CL_SUCCESS ? kernel : nullptr;
}

// The static keeps ownership, so callers must not delete the pointer. Missing
// shared-virtual-memory functions are tolerated, but a missing core function or a device without
// half precision gives null for the life of the process.
ClDeviceRuntime* getClDeviceRuntime() {
    static std::shared_ptr<ClDeviceRuntime> runtime = []() -> std::shared_ptr<ClDeviceRuntime> {
        loadClEntryTable();
        ClEntryTable* table = getClEntryTable();
        if (table == nullptr) {
            QIV_LOGE("OpenCL init error.\n\n");
            return nullptr;
        }
        if (table->coreSymbolMissing) {
            QIV_LOGE("Parsing OpenCL symbols error !!! \n\n");
            return nullptr;
        }
        auto created = std::make_shared<ClDeviceRuntime>();
        if (!created->initialised() || !created->fp16Supported()) return nullptr;
        return created;
    }();
    return runtime.get();
}

}  // namespace srqiv::cl
