/*
 * Fills the table of NNAPI functions once, while the library is being loaded. A constructor
 * function runs load_nnapi, which opens the system library and looks up each entry by name. The
 * flag nnapi_linked turns true only after the last lookup succeeds, so it vouches for the whole
 * table.
 */
#include "nnapi_binding.h"

#include <dlfcn.h>

#include "log.h"
#include "sdk_level.h"

namespace QIV {

// Zero-initialised statically, so no later initialiser can wipe what the load-time constructor
// stores here.
NnapiTable nnapi = {};
bool nnapi_linked = false;

namespace {

// Fn is deduced from the slot, so the looked-up address gets the exact type of its table member.
// On failure the slot is left as it was.
template <typename Fn>
bool bind(void* lib, const char* name, Fn* slot) {
    void* sym = dlsym(lib, name);
    if (!sym) {
        QIV_LOGE("Fail to link func:%s", name);
        return false;
    }
    *slot = reinterpret_cast<Fn>(sym);
    return true;
}

}  // namespace

void load_nnapi() {
    // The device, burst and synchronous compute functions bound below first appear at API level
    // 29.
    if (sdk_level() < 29) return;
    // The handle stays open for the life of the process.
    void* lib = dlopen("libneuralnetworks.so", RTLD_LAZY);
    if (!lib) return;
    NnapiTable& t = nnapi;
// The name serves both as the symbol string and as the member, so the two cannot drift apart. The
// return leaves load_nnapi at the first missing symbol, with earlier slots filled and nnapi_linked
// still false.
#define QIV_BIND(fn) \
    if (!bind(lib, #fn, &t.fn)) return
    QIV_BIND(ANeuralNetworks_getDeviceCount);
    QIV_BIND(ANeuralNetworks_getDevice);
    QIV_BIND(ANeuralNetworksDevice_getName);
    QIV_BIND(ANeuralNetworksDevice_getType);
    QIV_BIND(ANeuralNetworksCompilation_createForDevices);
    QIV_BIND(ANeuralNetworksExecution_compute);
    QIV_BIND(ANeuralNetworksBurst_create);
    QIV_BIND(ANeuralNetworksBurst_free);
    QIV_BIND(ANeuralNetworksExecution_burstCompute);
    QIV_BIND(ANeuralNetworksModel_create);
    QIV_BIND(ANeuralNetworksModel_free);
    QIV_BIND(ANeuralNetworksModel_finish);
    QIV_BIND(ANeuralNetworksModel_addOperand);
    QIV_BIND(ANeuralNetworksModel_setOperandValue);
    QIV_BIND(ANeuralNetworksModel_setOperandSymmPerChannelQuantParams);
    QIV_BIND(ANeuralNetworksModel_addOperation);
    QIV_BIND(ANeuralNetworksModel_identifyInputsAndOutputs);
    QIV_BIND(ANeuralNetworksCompilation_create);
    QIV_BIND(ANeuralNetworksCompilation_free);
    QIV_BIND(ANeuralNetworksCompilation_setPreference);
    QIV_BIND(ANeuralNetworksCompilation_finish);
    QIV_BIND(ANeuralNetworksExecution_create);
    QIV_BIND(ANeuralNetworksExecution_free);
    QIV_BIND(ANeuralNetworksExecution_setInput);
    QIV_BIND(ANeuralNetworksExecution_setInputFromMemory);
    QIV_BIND(ANeuralNetworksExecution_setOutput);
    QIV_BIND(ANeuralNetworksExecution_setOutputFromMemory);
    QIV_BIND(ANeuralNetworksExecution_startCompute);
    QIV_BIND(ANeuralNetworksEvent_wait);
    QIV_BIND(ANeuralNetworksEvent_free);
    QIV_BIND(ANeuralNetworksDevice_getVersion);
    QIV_BIND(ANeuralNetworksMemory_createFromAHardwareBuffer);
    QIV_BIND(ANeuralNetworksMemory_createFromFd);
    QIV_BIND(ANeuralNetworksMemory_free);
#undef QIV_BIND
    // Must stay last, after each binding has succeeded.
    nnapi_linked = true;
}

namespace {
// The first static initialiser of the library: binding happens at load.
__attribute__((constructor(101))) void load_nnapi_at_load() { load_nnapi(); }
}  // namespace

}  // namespace QIV
