// Executions: binding of inputs and outputs, and the three ways to run.
#include "objects.h"

using nnsub::Binding;
using nnsub::counters;

namespace {

// Binds caller buffers or ranges of mapped memory to the inputs and outputs of an execution, then
// runs the compiled model over them once. The four setters go through bind, which checks each
// argument against the model description and stores the address without touching the bytes, so
// buffers must stay valid until the run. The compute entry points share run and the started flag:
// once it is set, binding and further runs are refused. startCompute also wraps the result in an
// event, which the caller waits on and frees.
int bind(ANeuralNetworksExecution* e, bool input, int32_t index,
         const ANeuralNetworksOperandType* type, const void* in, void* out, size_t length,
         bool from_memory) {
    if (!e) return ANEURALNETWORKS_UNEXPECTED_NULL;
    if (e->started) return ANEURALNETWORKS_BAD_STATE;
    auto& list = input ? e->inputs : e->outputs;
    // The lists were sized from the model's inputs and outputs at creation, so an index that
    // passes here also fits d.inputs or d.outputs below.
    if (index < 0 || size_t(index) >= list.size()) return ANEURALNETWORKS_BAD_DATA;
    const nnsub::ModelDesc& d = *e->compilation->desc;
    const nnsub::Operand& op = d.operands[input ? d.inputs[index] : d.outputs[index]];
    if (type) {
        // A type given here may only restate the operand's own.
        if (type->type != op.type || type->dimensionCount != op.dims.size()) {
            return ANEURALNETWORKS_BAD_DATA;
        }
        for (uint32_t i = 0; i < type->dimensionCount; ++i) {
            if (type->dimensions[i] != op.dims[i]) return ANEURALNETWORKS_BAD_DATA;
        }
    }
    // The length must match exactly: a float32 operand of 2 x 3 takes 24 bytes, and neither 20 nor
    // 32 is accepted.
    if (length != nnsub::operand_bytes(op)) return ANEURALNETWORKS_BAD_DATA;
    if ((input && !in) || (!input && !out)) return ANEURALNETWORKS_UNEXPECTED_NULL;
    // Binding an index again before the run replaces the earlier binding whole.
    Binding& b = list[index];
    b.bound = true;
    b.in = in;
    b.out = out;
    b.length = length;
    b.from_memory = from_memory;
    return ANEURALNETWORKS_NO_ERROR;
}

int memory_range(const ANeuralNetworksMemory* memory, size_t offset, size_t length, int need) {
    if (!memory) return ANEURALNETWORKS_UNEXPECTED_NULL;
    // The offset is tested first because size - offset would wrap around for a larger offset. With
    // size 100 and offset 90, 10 bytes remain, so a length of 20 is refused without ever computing
    // offset + length.
    if (offset > memory->size || length > memory->size - offset) return ANEURALNETWORKS_BAD_DATA;
    if ((memory->protect & need) == 0) return ANEURALNETWORKS_BAD_DATA;
    return ANEURALNETWORKS_NO_ERROR;
}

int run(ANeuralNetworksExecution* e) {
    // The kernels read and write through the bound addresses, so a single unbound input or output
    // stops the run before anything is computed.
    for (const Binding& b : e->inputs) {
        if (!b.bound) return ANEURALNETWORKS_BAD_DATA;
    }
    for (const Binding& b : e->outputs) {
        if (!b.bound) return ANEURALNETWORKS_BAD_DATA;
    }
    // Constants kept by pointer must not have changed since the compilation.
    const nnsub::ModelDesc& d = *e->compilation->desc;
    // Each pair holds an operand index and the sum recorded for it. Hashing the caller's bytes
    // again on every run costs time in proportion to the constants, and a mismatch ends the run
    // before any output is written.
    for (const auto& [index, sum] : e->compilation->ref_checksums) {
        const nnsub::Operand& o = d.operands[index];
        if (nnsub::checksum(o.ref, o.ref_length) != sum) return ANEURALNETWORKS_OP_FAILED;
    }
    auto& c = counters();
    // Recorded before the model runs, so these fields describe the latest attempt even when it
    // fails, while runs counts successes only.
    if (!e->inputs.empty()) {
        c.last_input0 = e->inputs[0].in;
        c.last_input0_from_memory = e->inputs[0].from_memory;
    }
    if (!e->outputs.empty()) {
        c.last_output0 = e->outputs[0].out;
        c.last_output0_from_memory = e->outputs[0].from_memory;
    }
    const int rc = nnsub::run_model(d, e->inputs, e->outputs);
    if (rc == ANEURALNETWORKS_NO_ERROR) ++c.runs;
    return rc;
}

}  // namespace

extern "C" int ANeuralNetworksExecution_create(ANeuralNetworksCompilation* compilation,
                                               ANeuralNetworksExecution** execution) {
    if (!compilation || !execution) return ANEURALNETWORKS_UNEXPECTED_NULL;
    *execution = nullptr;
    // An execution needs a finished compilation; the handle was already nulled, so a refused
    // caller holds no stale pointer.
    if (!compilation->finished) return ANEURALNETWORKS_BAD_STATE;
    if (nnsub::inject_failure("execution_create")) return ANEURALNETWORKS_OP_FAILED;
    auto* e = new ANeuralNetworksExecution;
    // A plain pointer, not a share of ownership: the compilation must outlive the execution.
    e->compilation = compilation;
    e->inputs.resize(compilation->desc->inputs.size());
    e->outputs.resize(compilation->desc->outputs.size());
    *execution = e;
    ++counters().executions;
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" void ANeuralNetworksExecution_free(ANeuralNetworksExecution* execution) {
    if (!execution) return;
    delete execution;
    --counters().executions;
}

extern "C" int ANeuralNetworksExecution_setInput(ANeuralNetworksExecution* execution,
                                                 int32_t index,
                                                 const ANeuralNetworksOperandType* type,
                                                 const void* buffer, size_t length) {
    return bind(execution, true, index, type, buffer, nullptr, length, false);
}

extern "C" int ANeuralNetworksExecution_setOutput(ANeuralNetworksExecution* execution,
                                                  int32_t index,
                                                  const ANeuralNetworksOperandType* type,
                                                  void* buffer, size_t length) {
    return bind(execution, false, index, type, nullptr, buffer, length, false);
}

extern "C" int ANeuralNetworksExecution_setInputFromMemory(
    ANeuralNetworksExecution* execution, int32_t index, const ANeuralNetworksOperandType* type,
    const ANeuralNetworksMemory* memory, size_t offset, size_t length) {
    // The range check comes first because the address below is computed from memory->addr, which
    // must not be read through a null handle.
    const int rc = memory_range(memory, offset, length, 1 /* PROT_READ */);
    if (rc != ANEURALNETWORKS_NO_ERROR) return rc;
    return bind(execution, true, index, type, static_cast<const uint8_t*>(memory->addr) + offset,
                nullptr, length, true);
}

extern "C" int ANeuralNetworksExecution_setOutputFromMemory(
    ANeuralNetworksExecution* execution, int32_t index, const ANeuralNetworksOperandType* type,
    const ANeuralNetworksMemory* memory, size_t offset, size_t length) {
    // Tests the protection the memory was created with, so a memory made with read access alone
    // can back inputs but not outputs.
    const int rc = memory_range(memory, offset, length, 2 /* PROT_WRITE */);
    if (rc != ANEURALNETWORKS_NO_ERROR) return rc;
    return bind(execution, false, index, type, nullptr,
                static_cast<uint8_t*>(memory->addr) + offset, length, true);
}

#ifndef NNSUB_OMIT_EXECUTION_COMPUTE
extern "C" int ANeuralNetworksExecution_compute(ANeuralNetworksExecution* execution) {
    if (!execution) return ANEURALNETWORKS_UNEXPECTED_NULL;
    if (execution->started) return ANEURALNETWORKS_BAD_STATE;
    // Set before the run, so a failed run, for example one with an unbound input, uses up the
    // execution too.
    execution->started = true;
    return run(execution);
}
#endif

extern "C" int ANeuralNetworksExecution_burstCompute(ANeuralNetworksExecution* execution,
                                                     ANeuralNetworksBurst* burst) {
    if (!execution || !burst) return ANEURALNETWORKS_UNEXPECTED_NULL;
    if (execution->started) return ANEURALNETWORKS_BAD_STATE;
    // A burst serves only executions of its own compilation. This refusal precedes the started
    // flag, so the execution can still be run another way.
    if (burst->compilation != execution->compilation) return ANEURALNETWORKS_BAD_DATA;
    execution->started = true;
    // Unlike in startCompute, the injected failure comes after the flag is set and leaves the
    // execution used up.
    if (nnsub::inject_failure("burst_compute")) return ANEURALNETWORKS_OP_FAILED;
    const int rc = run(execution);
    if (rc == ANEURALNETWORKS_NO_ERROR) ++counters().burst_runs;
    return rc;
}

extern "C" int ANeuralNetworksExecution_startCompute(ANeuralNetworksExecution* execution,
                                                     ANeuralNetworksEvent** event) {
    if (!execution || !event) return ANEURALNETWORKS_UNEXPECTED_NULL;
    *event = nullptr;
    if (execution->started) return ANEURALNETWORKS_BAD_STATE;
    if (nnsub::inject_failure("start_compute")) return ANEURALNETWORKS_OP_FAILED;
    // run makes the same check, but there the failure would land in the event. Checking here
    // reports a missing binding from the call itself, creates no event and leaves the execution
    // unstarted, so the caller can bind the rest and try again.
    for (const Binding& b : execution->inputs) {
        if (!b.bound) return ANEURALNETWORKS_BAD_DATA;
    }
    for (const Binding& b : execution->outputs) {
        if (!b.bound) return ANEURALNETWORKS_BAD_DATA;
    }
    execution->started = true;
    // The run completes before the event is handed out; waiting reports it.
    const int rc = run(execution);
    if (rc == ANEURALNETWORKS_NO_ERROR) ++counters().event_runs;
    *event = new ANeuralNetworksEvent{rc};
    ++counters().events;
    // Success here means that an event exists. A failed run shows up only in the event's result.
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworksEvent_wait(ANeuralNetworksEvent* event) {
    if (!event) return ANEURALNETWORKS_UNEXPECTED_NULL;
    if (nnsub::inject_failure("event_wait")) return ANEURALNETWORKS_OP_FAILED;
    // Waiting does not consume the event, so it can be repeated until the event is freed.
    return event->result;
}

extern "C" void ANeuralNetworksEvent_free(ANeuralNetworksEvent* event) {
    if (!event) return;
    delete event;
    --counters().events;
}
