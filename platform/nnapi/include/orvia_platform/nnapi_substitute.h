// Test controls of the NNAPI substitute (libneuralnetworks.so on this machine).
//
// Devices. The device list is fixed at the first call that needs it
// (ANeuralNetworks_getDeviceCount / _getDevice / a compilation); before that it
// can be set by nnsub_set_devices() or by the environment variable
// ORVIA_NNAPI_DEVICES, in that order of precedence; without either there is one
// device "nnapi-reference" that accepts everything. The text lists devices
// separated by ';', each as fields separated by '|':
//   name|type=2|version=1.3|types=f32,f16,q8|pc=1|deny=71,55:q8
// The first field is the name (it may be empty). `types` are the element types
// whose operations the device compiles (f32 TENSOR_FLOAT32, f16
// TENSOR_FLOAT16, q8 TENSOR_QUANT8_ASYMM); `pc` whether it takes per-channel
// quantised filters; `deny` lists operation codes it refuses, for every type or,
// after ':', for one type only.
//
// Failure injection. nnsub_fail_nth(point, n) makes the n-th call (counting from
// 1, from now on) at that point fail; n = 0 clears it, n = -1 fails every call.
// The environment variable ORVIA_NNAPI_FAIL may hold "point:n,point:n".
// Points: "add_operation", "identify", "model_finish", "compilation_finish",
// "burst_create", "execution_create", "memory_create_from_fd", "event_wait",
// "start_compute", "burst_compute".
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NnsubStats {
    // Objects alive now.
    int live_models;
    int live_compilations;
    int live_executions;
    int live_memories;
    int live_bursts;
    int live_events;
    // Counters since load (or the last nnsub_reset_counters).
    int compilations_finished;    // successful ANeuralNetworksCompilation_finish
    int compilations_attempted;   // every ANeuralNetworksCompilation_finish
    int executions_run;           // executions that computed
    int burst_runs;               // of which through a burst
    int event_runs;               // of which through startCompute / an event
    int last_preference;          // last value given to setPreference, -1 none
    int operations_added;         // successful addOperation calls
    // Where the last execution read input 0 and wrote output 0 (the caller's
    // address for a plain buffer, the substitute's own mapping for a memory),
    // and whether they came from a memory object.
    const void* last_input0;
    const void* last_output0;
    int last_input0_from_memory;
    int last_output0_from_memory;
} NnsubStats;

void nnsub_set_devices(const char* text);
void nnsub_fail_nth(const char* point, int n);
void nnsub_stats(NnsubStats* out);
void nnsub_reset_counters(void);
// The operation codes of the last model that reached Compilation_finish, in
// order; returns how many there are (at most `capacity` are written).
int nnsub_last_compiled_operations(int32_t* codes, int capacity);
// The operand type codes and dimension lists of that model's operands.
int nnsub_last_compiled_operand_count(void);
int nnsub_last_compiled_operand(int index, int32_t* type, uint32_t* dims, int dim_capacity,
                                int* dim_count, float* scale, int32_t* zero_point);

#ifdef __cplusplus
}
#endif
