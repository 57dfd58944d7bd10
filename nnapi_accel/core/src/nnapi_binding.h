// The NNAPI entry points, bound by name from "libneuralnetworks.so" when the
// library is loaded. Every call into NNAPI goes through this table.
#pragma once

#include <android/NeuralNetworks.h>

namespace QIV {

// Each member is a function pointer whose type is taken from the declaration in the NDK header, so
// a call through the table is type-checked like a direct one. decltype does not evaluate its
// operand, so the library gets no link-time reference to these functions and can still load on a
// device that lacks them. The leading :: is needed because the member has the same name as the
// function. A new member also needs a QIV_BIND line in load_nnapi, or it stays null.
struct NnapiTable {
    decltype(&::ANeuralNetworks_getDeviceCount) ANeuralNetworks_getDeviceCount;
    decltype(&::ANeuralNetworks_getDevice) ANeuralNetworks_getDevice;
    decltype(&::ANeuralNetworksDevice_getName) ANeuralNetworksDevice_getName;
    decltype(&::ANeuralNetworksDevice_getType) ANeuralNetworksDevice_getType;
    decltype(&::ANeuralNetworksCompilation_createForDevices) ANeuralNetworksCompilation_createForDevices;
    decltype(&::ANeuralNetworksExecution_compute) ANeuralNetworksExecution_compute;
    // A burst object is for a run of executions of one compilation in quick succession; it is
    // released with the free function below.
    decltype(&::ANeuralNetworksBurst_create) ANeuralNetworksBurst_create;
    decltype(&::ANeuralNetworksBurst_free) ANeuralNetworksBurst_free;
    decltype(&::ANeuralNetworksExecution_burstCompute) ANeuralNetworksExecution_burstCompute;
    decltype(&::ANeuralNetworksModel_create) ANeuralNetworksModel_create;
    decltype(&::ANeuralNetworksModel_free) ANeuralNetworksModel_free;
    decltype(&::ANeuralNetworksModel_finish) ANeuralNetworksModel_finish;
    decltype(&::ANeuralNetworksModel_addOperand) ANeuralNetworksModel_addOperand;
    decltype(&::ANeuralNetworksModel_setOperandValue) ANeuralNetworksModel_setOperandValue;
    // Per-channel scales are attached to an operand after it has been added and before the model
    // is finished.
    decltype(&::ANeuralNetworksModel_setOperandSymmPerChannelQuantParams) ANeuralNetworksModel_setOperandSymmPerChannelQuantParams;
    decltype(&::ANeuralNetworksModel_addOperation) ANeuralNetworksModel_addOperation;
    decltype(&::ANeuralNetworksModel_identifyInputsAndOutputs) ANeuralNetworksModel_identifyInputsAndOutputs;
    decltype(&::ANeuralNetworksCompilation_create) ANeuralNetworksCompilation_create;
    decltype(&::ANeuralNetworksCompilation_free) ANeuralNetworksCompilation_free;
    decltype(&::ANeuralNetworksCompilation_setPreference) ANeuralNetworksCompilation_setPreference;
    decltype(&::ANeuralNetworksCompilation_finish) ANeuralNetworksCompilation_finish;
    decltype(&::ANeuralNetworksExecution_create) ANeuralNetworksExecution_create;
    decltype(&::ANeuralNetworksExecution_free) ANeuralNetworksExecution_free;
    decltype(&::ANeuralNetworksExecution_setInput) ANeuralNetworksExecution_setInput;
    decltype(&::ANeuralNetworksExecution_setInputFromMemory) ANeuralNetworksExecution_setInputFromMemory;
    decltype(&::ANeuralNetworksExecution_setOutput) ANeuralNetworksExecution_setOutput;
    decltype(&::ANeuralNetworksExecution_setOutputFromMemory) ANeuralNetworksExecution_setOutputFromMemory;
    // Starts an execution without blocking and yields an event, which is waited on and then freed
    // through the next two entries.
    decltype(&::ANeuralNetworksExecution_startCompute) ANeuralNetworksExecution_startCompute;
    decltype(&::ANeuralNetworksEvent_wait) ANeuralNetworksEvent_wait;
    decltype(&::ANeuralNetworksEvent_free) ANeuralNetworksEvent_free;
    decltype(&::ANeuralNetworksDevice_getVersion) ANeuralNetworksDevice_getVersion;
    decltype(&::ANeuralNetworksMemory_createFromAHardwareBuffer) ANeuralNetworksMemory_createFromAHardwareBuffer;
    // create_nnapi_data registers its shared-memory region through this entry, and the NNAPIData
    // destructor releases it through the next one.
    decltype(&::ANeuralNetworksMemory_createFromFd) ANeuralNetworksMemory_createFromFd;
    decltype(&::ANeuralNetworksMemory_free) ANeuralNetworksMemory_free;
};

// The table and whether all 34 entries were bound. Both are written once, at
// load, before any exported function can run.
extern NnapiTable nnapi;
// While this is false the table may be empty or partly filled, so test it before calling through a
// member.
extern bool nnapi_linked;

// Runs by itself at load, so ordinary code has no need to call it.
void load_nnapi();

}  // namespace QIV
