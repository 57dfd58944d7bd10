/*
 * Puts a thin layer between the back end and the real library: a copy of the function table in
 * which five entries lead to wrappers here. The wrappers tell the kernel network from the main
 * one, consult the shared switches, count, and then usually pass the call on to g_real. Models are
 * told apart at creation and compilations at compile time, so inference and memory calls can be
 * sorted by their compilation alone. intercepted_api() must run first, since it sets g_real and
 * resets the switches; a test sets its switches after that call.
 */
#include "intercepted_api.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace srqiv_ext_test {
namespace {

const srqiv::SRQIVExtApi* g_real = nullptr;
srqiv::SRQIVExtApi g_table;
Interception g_switches;
// Guards g_kernel_model and g_kernel_compilations only; the switches are atomics and need no lock.
std::mutex g_mutex;
QIVModel* g_kernel_model = nullptr;
std::set<QIVModelCompilation*> g_kernel_compilations;

bool is_kernel(QIVModelCompilation* compilation) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_kernel_compilations.count(compilation) != 0;
}

QIVModel* model_create(const QIVDeviceCapability* capability, const uint8_t* bytes, int length,
                       const QIVInputShapeMap* shapes, const char* key, const char* quant) {
    QIVModel* model = g_real->model_create(capability, bytes, length, shapes, key, quant);
    std::lock_guard<std::mutex> lock(g_mutex);
    // The first non-null model takes the role; a create that returned null leaves it open for the
    // next one.
    if (g_kernel_model == nullptr) g_kernel_model = model;
    return model;
}

QIVModelCompilation* model_compile(QIVModel* model) {
    bool kernel;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        kernel = model == g_kernel_model;
    }
    if (kernel && g_switches.fail_kernel_compile) return nullptr;
    if (!kernel) {
        // Counted before the failure switch is read, so refused compiles count too.
        ++g_switches.main_compiles;
        if (g_switches.fail_main_compile) return nullptr;
    }
    QIVModelCompilation* compilation = g_real->model_compile(model);
    if (kernel) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_kernel_compilations.insert(compilation);
    }
    return compilation;
}

bool inference_mem(QIVModelCompilation* compilation) {
    if (is_kernel(compilation)) {
        ++g_switches.kernel_inferences;
        if (g_switches.fail_kernel_inference) return false;
    } else {
        if (g_switches.fail_main_inference) return false;
        size_t size = 0;
        // Asks the real table, so hide_main_input does not hide the memory from this check.
        const auto* input = static_cast<const uint8_t*>(g_real->get_in_memory(compilation, 0, &size));
        if (input != nullptr && std::all_of(input, input + size, [](uint8_t b) { return b == 0; }))
            ++g_switches.main_inferences_on_blank_input;
    }
    const int delay = g_switches.main_inference_delay_ms.load();
    if (delay == 0 || is_kernel(compilation)) return g_real->inference_mem(compilation);
    size_t size = 0;
    const auto* input = static_cast<const uint8_t*>(g_real->get_in_memory(compilation, 0, &size));
    // The input is copied before the run and compared after the extra sleep, so a write at any
    // moment of the lengthened run shows up, unless it put the same bytes back.
    const std::vector<uint8_t> before(input, input + size);
    const bool ok = g_real->inference_mem(compilation);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (std::memcmp(before.data(), input, size) != 0) ++g_switches.inputs_changed_while_running;
    return ok;
}

void* get_in_memory(QIVModelCompilation* compilation, int index, size_t* size) {
    if (g_switches.hide_main_input && !is_kernel(compilation)) return nullptr;
    return g_real->get_in_memory(compilation, index, size);
}

void update_initializer(QIVModel* model, const char* name, const void* data, int length,
                        const std::vector<float>* scales, float zero_point) {
    ++g_switches.weight_updates;
    g_switches.last_update_bytes = length;
    g_real->update_initializer(model, name, data, length, scales, zero_point);
}

}  // namespace

Interception& interception() { return g_switches; }

const srqiv::SRQIVExtApi* intercepted_api() {
    g_real = srqiv::srqivext_api();
    // Without the real library the switches and counters keep their old values.
    if (g_real == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_kernel_model = nullptr;
        g_kernel_compilations.clear();
    }
    for (auto* flag : {&g_switches.fail_kernel_compile, &g_switches.fail_main_compile,
                       &g_switches.fail_kernel_inference, &g_switches.fail_main_inference,
                       &g_switches.hide_main_input})
        flag->store(false);
    g_switches.main_inference_delay_ms = 0;
    for (auto* counter : {&g_switches.inputs_changed_while_running, &g_switches.main_inferences_on_blank_input,
                          &g_switches.main_compiles, &g_switches.kernel_inferences, &g_switches.weight_updates,
                          &g_switches.last_update_bytes})
        counter->store(0);
    // Copying the whole table first lets the entries not replaced below go straight to the
    // library. The table is static, so a later call rewrites it in place and earlier pointers see
    // the change.
    g_table = *g_real;
    g_table.model_create = model_create;
    g_table.model_compile = model_compile;
    g_table.inference_mem = inference_mem;
    g_table.get_in_memory = get_in_memory;
    g_table.update_initializer = update_initializer;
    return &g_table;
}

}  // namespace srqiv_ext_test
