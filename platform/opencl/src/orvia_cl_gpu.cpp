// A GPU for this machine's OpenCL: an installable client driver that the ICD
// loader finds through an .icd file (OCL_ICD_VENDORS), forwarding to PoCL's
// CPU device while reporting a GPU of the family a fixture names
// (ORVIA_CL_DEVICE: name, vendor, version, half precision, platform strings).
//
// PoCL's objects carry PoCL's dispatch table as their first member, as every
// ICD object does. The device, the contexts and the programs this driver hands
// out get a copy of that table with a few entries replaced: the device's
// answers, the context hints a Qualcomm driver accepts, and the build options.
// Everything else goes to PoCL unchanged.
//
// PoCL's CPU compiler has no half type (no cl_khr_fp16, no read_imageh or
// write_imageh). A device that reports half precision here therefore stores
// in half (images and buffers are real CL_HALF_FLOAT storage) but computes in
// float: a build option that defines a macro as a half type or a half image
// function is turned into its float twin before PoCL sees it.
#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>
#include <CL/cl_icd.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The ICD loader takes the first member of a platform handle as a pointer to its dispatch table,
// so dispatch must stay the first member.
struct _cl_platform_id {
    cl_icd_dispatch* dispatch;
};

namespace {

// These defaults stand when ORVIA_CL_DEVICE is unset, when its file cannot be opened, and for each
// key the file leaves out.
struct Fixture {
    bool gpu = true;
    bool half = true;
    bool contextHints = false;
    std::string name = "Orvia GPU";
    std::string vendor = "Orvia";
    std::string version = "OpenCL 2.0 Orvia";
    std::string platformName = "Orvia GPU platform";
    std::string platformExtensions = "cl_khr_icd";
};

Fixture gFixture;
_cl_platform_id gPlatform{nullptr};
// Adopted objects keep the address of this table, not a copy of it, so it must live as long as
// they do. It is filled in setUp before a platform handle is given out.
cl_icd_dispatch gTable;   // for the platform, the device and what it creates
// The replaced entries forward through this copy. Forwarding through an adopted object's own table
// would land in the same replacement again and never return.
cl_icd_dispatch gPocl;    // PoCL's own entries
cl_platform_id gPoclPlatform = nullptr;
bool gReady = false;
std::atomic<int> gHintContexts{0};
std::atomic<int> gHalfBuilds{0};

// Each line splits at its first '=', so "name=A=B" gives the value "A=B". Nothing is trimmed:
// "half = 1" yields the key "half " with a space, which matches no branch and is ignored. When a
// key appears twice, the later line wins.
void readFixture() {
    const char* path = std::getenv("ORVIA_CL_DEVICE");
    if (path == nullptr) return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // Any value but "gpu" leaves the platform in place with no device: deviceIds then reports
        // CL_DEVICE_NOT_FOUND.
        if (key == "type") gFixture.gpu = value == "gpu";
        else if (key == "half") gFixture.half = value == "1";
        else if (key == "context_hints") gFixture.contextHints = value == "1";
        else if (key == "name") gFixture.name = value;
        else if (key == "vendor") gFixture.vendor = value;
        else if (key == "version") gFixture.version = value;
        else if (key == "platform_name") gFixture.platformName = value;
        else if (key == "platform_extensions") gFixture.platformExtensions = value;
    }
}

// Serves both steps of an OpenCL query: a null value asks for the size alone, a second call
// fetches the data. The size is written before the capacity check, so a buffer that is too small
// still learns what it needs, and it receives no partial data.
cl_int answer(const void* data, size_t size, size_t capacity, void* value, size_t* ret) {
    if (ret != nullptr) *ret = size;
    if (value != nullptr) {
        if (capacity < size) return CL_INVALID_VALUE;
        std::memcpy(value, data, size);
    }
    return CL_SUCCESS;
}
// The reported size counts the terminating zero: "ORVIA" needs 6 bytes, and a capacity of 5 gives
// CL_INVALID_VALUE.
cl_int answer(const std::string& s, size_t capacity, void* value, size_t* ret) {
    return answer(s.c_str(), s.size() + 1, capacity, value, ret);
}

// Overwrites the table pointer in the object's first member, so later calls on it come through
// gTable. Null is let through because a failed create call returns it, and adopting the same
// object twice changes nothing.
void adopt(void* object) {
    if (object != nullptr) *static_cast<cl_icd_dispatch**>(object) = &gTable;
}

cl_int CL_API_CALL platformInfo(cl_platform_id, cl_platform_info info, size_t size, void* value,
                                size_t* ret) {
    switch (info) {
    case CL_PLATFORM_PROFILE: return answer(std::string("FULL_PROFILE"), size, value, ret);
    // The version key of the fixture does not reach this answer; it changes only
    // CL_DEVICE_VERSION.
    case CL_PLATFORM_VERSION: return answer(std::string("OpenCL 2.0 Orvia"), size, value, ret);
    case CL_PLATFORM_NAME: return answer(gFixture.platformName, size, value, ret);
    case CL_PLATFORM_VENDOR: return answer(std::string("Orvia"), size, value, ret);
    case CL_PLATFORM_EXTENSIONS: return answer(gFixture.platformExtensions, size, value, ret);
    case CL_PLATFORM_ICD_SUFFIX_KHR: return answer(std::string("ORVIA"), size, value, ret);
    default: return CL_INVALID_VALUE;
    }
}

cl_int CL_API_CALL deviceIds(cl_platform_id, cl_device_type type, cl_uint count, cl_device_id* ids,
                             cl_uint* found) {
    // A request for the default device counts as one for a GPU, while a request for CPU devices
    // alone finds nothing.
    const bool wanted = (type & (CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT)) != 0 ||
                        type == CL_DEVICE_TYPE_ALL;
    if (!gFixture.gpu || !wanted) {
        if (found != nullptr) *found = 0;
        return CL_DEVICE_NOT_FOUND;
    }
    if (ids == nullptr && found == nullptr) return CL_INVALID_VALUE;
    if (ids != nullptr && count == 0) return CL_INVALID_VALUE;
    cl_device_id device = nullptr;
    // PoCL is asked for all types because its device is a CPU and a GPU query would miss it. The
    // count of 1 means a single device is offered, however many entries the caller has room for.
    cl_int err = gPocl.clGetDeviceIDs(gPoclPlatform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
    if (err != CL_SUCCESS) return err;
    // Must happen before the handle leaves, or clGetDeviceInfo and clCreateContext on it would go
    // to PoCL's own entries.
    adopt(device);
    if (ids != nullptr) ids[0] = device;
    if (found != nullptr) *found = 1;
    return CL_SUCCESS;
}

cl_int CL_API_CALL deviceInfo(cl_device_id device, cl_device_info info, size_t size, void* value,
                              size_t* ret) {
    switch (info) {
    case CL_DEVICE_TYPE: {
        const cl_device_type type = CL_DEVICE_TYPE_GPU;
        return answer(&type, sizeof(type), size, value, ret);
    }
    case CL_DEVICE_NAME: return answer(gFixture.name, size, value, ret);
    case CL_DEVICE_VENDOR: return answer(gFixture.vendor, size, value, ret);
    case CL_DEVICE_VERSION: return answer(gFixture.version, size, value, ret);
    // Gives the handle that clIcdGetPlatformIDsKHR returned, so an application going from device
    // back to platform meets the one it knows and not PoCL's.
    case CL_DEVICE_PLATFORM: {
        const cl_platform_id platform = &gPlatform;
        return answer(&platform, sizeof(platform), size, value, ret);
    }
    // An empty configuration is how OpenCL says that half precision is not supported.
    case CL_DEVICE_HALF_FP_CONFIG: {
        const cl_device_fp_config config =
            gFixture.half ? (CL_FP_ROUND_TO_NEAREST | CL_FP_INF_NAN) : 0;
        return answer(&config, sizeof(config), size, value, ret);
    }
    case CL_DEVICE_EXTENSIONS: {
        size_t length = 0;
        cl_int err = gPocl.clGetDeviceInfo(device, info, 0, nullptr, &length);
        if (err != CL_SUCCESS) return err;
        // The extra zero byte guarantees termination. Building the string from the pointer also
        // stops at PoCL's own terminator, which would otherwise sit in front of the appended name
        // and hide it from C string readers.
        std::vector<char> text(length + 1, '\0');
        gPocl.clGetDeviceInfo(device, info, length, text.data(), nullptr);
        std::string extensions(text.data());
        if (gFixture.half) extensions += " cl_khr_fp16";
        return answer(extensions, size, value, ret);
    }
    default: return gPocl.clGetDeviceInfo(device, info, size, value, ret);
    }
}

// Rebuilds the property list for PoCL. With hints enabled, {0x40C2, v, CL_CONTEXT_PLATFORM,
// &gPlatform, 0} becomes {CL_CONTEXT_PLATFORM, gPoclPlatform, 0}.
cl_context CL_API_CALL createContext(const cl_context_properties* properties, cl_uint count,
                                     const cl_device_id* devices,
                                     void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*),
                                     void* user, cl_int* errOut) {
    std::vector<cl_context_properties> forwarded;
    bool hints = false;
    for (const cl_context_properties* p = properties; p != nullptr && p[0] != 0; p += 2) {
        // When the fixture does not enable hints, these pairs stay in the list and PoCL decides
        // what to do with them.
        if ((p[0] == 0x40C2 || p[0] == 0x40C9) && gFixture.contextHints) {
            hints = true;  // Qualcomm's performance and priority hints (key, value)
            continue;
        }
        forwarded.push_back(p[0]);
        // The caller names this driver's platform, an object PoCL did not create, so PoCL's own
        // handle takes its place.
        forwarded.push_back(p[0] == CL_CONTEXT_PLATFORM ? cl_context_properties(gPoclPlatform) : p[1]);
    }
    forwarded.push_back(0);
    // A null list stays null instead of turning into a list that holds only the terminator.
    cl_context context = gPocl.clCreateContext(properties != nullptr ? forwarded.data() : nullptr,
                                               count, devices, notify, user, errOut);
    // The loader picks the table from the context when it creates a program, so this is what leads
    // those calls to programWithSource.
    adopt(context);
    if (context != nullptr && hints) ++gHintContexts;
    return context;
}

// The source text passes unchanged. Adopting the program is what brings its clBuildProgram call to
// buildProgram, where the options are rewritten.
cl_program CL_API_CALL programWithSource(cl_context context, cl_uint count, const char** strings,
                                         const size_t* lengths, cl_int* errOut) {
    cl_program program = gPocl.clCreateProgramWithSource(context, count, strings, lengths, errOut);
    adopt(program);
    return program;
}

// Replaces a half name only where it is the whole value of an option: "-DT=half4 -DU=halfway"
// becomes "-DT=float4 -DU=halfway". The counter rises once per call, however many options changed.
std::string floatTwins(std::string options) {
    static const std::pair<const char*, const char*> twins[] = {
        {"=half16", "=float16"}, {"=half8", "=float8"}, {"=half4", "=float4"},
        {"=half2", "=float2"},   {"=half", "=float"},   {"=read_imageh", "=read_imagef"},
        {"=write_imageh", "=write_imagef"}};
    bool changed = false;
    for (const auto& twin : twins) {
        const std::string from = twin.first, to = twin.second;
        for (size_t at = options.find(from); at != std::string::npos; at = options.find(from, at)) {
            const size_t end = at + from.size();
            // The name must end at a space or at the end of the options. This check, not the order
            // of the table, keeps "=half" from matching inside "=half4", where the next character
            // is '4'.
            if (end < options.size() && options[end] != ' ') {
                at = end;
                continue;
            }
            options.replace(at, from.size(), to);
            // The search resumes behind the inserted text, so it moves forward with each
            // replacement and ends.
            at += to.size();
            changed = true;
        }
    }
    if (changed) ++gHalfBuilds;
    return options;
}

cl_int CL_API_CALL buildProgram(cl_program program, cl_uint count, const cl_device_id* devices,
                                const char* options, void(CL_CALLBACK* notify)(cl_program, void*),
                                void* user) {
    // A std::string cannot be built from a null pointer, hence the substitute for callers that
    // pass no options.
    const std::string twin = floatTwins(options != nullptr ? options : "");
    return gPocl.clBuildProgram(program, count, devices, twin.c_str(), notify, user);
}

// Runs the set-up once per process, with concurrent first callers waiting for it to finish. A
// failure is final too: gReady stays false and later calls do not try again.
bool setUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        readFixture();
        // RTLD_LOCAL keeps PoCL's symbols, some with the same names as this driver's exports, out
        // of the global scope. The handle is not closed, because the entries copied into gPocl
        // point into the library.
        void* pocl = dlopen("libpocl.so.2", RTLD_NOW | RTLD_LOCAL);
        if (pocl == nullptr) return;
        using GetIds = cl_int(CL_API_CALL*)(cl_uint, cl_platform_id*, cl_uint*);
        // PoCL hands out its platform query only as an extension function.
        using GetAddress = void*(CL_API_CALL*)(const char*);
        auto getAddress = reinterpret_cast<GetAddress>(dlsym(pocl, "clGetExtensionFunctionAddress"));
        auto getIds = getAddress != nullptr
                          ? reinterpret_cast<GetIds>(getAddress("clIcdGetPlatformIDsKHR"))
                          : nullptr;
        if (getIds == nullptr || getIds(1, &gPoclPlatform, nullptr) != CL_SUCCESS ||
            gPoclPlatform == nullptr)
            return;
        // The platform handle points to an object whose first member points to the table, hence
        // two dereferences. The table is copied by value, so PoCL's own stays untouched.
        gPocl = **reinterpret_cast<cl_icd_dispatch**>(gPoclPlatform);
        // The whole copy comes first; made after the assignments below, it would wipe them out.
        gTable = gPocl;
        gTable.clGetPlatformInfo = platformInfo;
        gTable.clGetDeviceIDs = deviceIds;
        gTable.clGetDeviceInfo = deviceInfo;
        gTable.clCreateContext = createContext;
        gTable.clCreateProgramWithSource = programWithSource;
        gTable.clBuildProgram = buildProgram;
        gPlatform.dispatch = &gTable;
        // Set last, so each early return above leaves the driver reporting no platform.
        gReady = true;
    });
    return gReady;
}

}  // namespace

extern "C" {

// Arguments are checked before set-up, so a malformed call does not load PoCL. Only platforms[0]
// is written, whatever the count.
__attribute__((visibility("default"))) cl_int CL_API_CALL
clIcdGetPlatformIDsKHR(cl_uint count, cl_platform_id* platforms, cl_uint* found) {
    if (platforms == nullptr && found == nullptr) return CL_INVALID_VALUE;
    if (platforms != nullptr && count == 0) return CL_INVALID_VALUE;
    if (!setUp()) return CL_PLATFORM_NOT_FOUND_KHR;
    if (platforms != nullptr) platforms[0] = &gPlatform;
    if (found != nullptr) *found = 1;
    return CL_SUCCESS;
}

__attribute__((visibility("default"))) void* CL_API_CALL
clGetExtensionFunctionAddress(const char* name) {
    if (name != nullptr && std::strcmp(name, "clIcdGetPlatformIDsKHR") == 0)
        return reinterpret_cast<void*>(&clIcdGetPlatformIDsKHR);
    return nullptr;
}

// Shares its implementation with the table entry, so both routes give identical answers.
__attribute__((visibility("default"))) cl_int CL_API_CALL
clGetPlatformInfo(cl_platform_id platform, cl_platform_info info, size_t size, void* value,
                  size_t* ret) {
    return platformInfo(platform, info, size, value, ret);
}

// For tests: contexts created with the Qualcomm hints, and builds whose half
// options were turned into float ones.
__attribute__((visibility("default"))) int orvia_cl_gpu_hint_contexts() { return gHintContexts; }
// Counted before PoCL compiles, so a rewritten build that then fails is included.
__attribute__((visibility("default"))) int orvia_cl_gpu_half_builds() { return gHalfBuilds; }
}
