// Failure injection, counters and records of the substitute.
#include <orvia_platform/nnapi_substitute.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "objects.h"

namespace nnsub {
namespace {

// State of one named injection point. The call count runs from the last nnsub_fail_nth for that
// name, or from the start if the environment set it.
struct FailPoint {
    int nth = 0;    // 0 off, -1 always, n > 0 the n-th call from now
    int calls = 0;
};

// Guards both the injection points and the record of the last compiled model; the accessors below
// do not lock, so their callers hold it.
std::mutex& fail_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, FailPoint>& fail_points() {
    // The environment is read once, on first use. Later nnsub_fail_nth calls change the entries
    // that it created.
    static std::map<std::string, FailPoint> points = [] {
        std::map<std::string, FailPoint> p;
        const char* env = std::getenv("ORVIA_NNAPI_FAIL");
        if (!env) return p;
        std::string text = env;
        size_t start = 0;
        // For "burst_create:2,event_wait:-1" this stores 2 and then -1. The bound includes
        // text.size(), so a trailing comma gives one empty item, which is skipped for lack of a
        // colon; start then passes the size and the loop ends.
        while (start <= text.size()) {
            size_t end = text.find(',', start);
            if (end == std::string::npos) end = text.size();
            const std::string item = text.substr(start, end - start);
            const size_t colon = item.find(':');
            if (colon != std::string::npos) {
                // atoi gives 0 for text that is not a number, which leaves the point switched off.
                p[item.substr(0, colon)].nth = std::atoi(item.c_str() + colon + 1);
            }
            start = end + 1;
        }
        return p;
    }();
    return points;
}

struct LastModel {
    std::vector<int32_t> operations;
    std::vector<Operand> operands;
};

LastModel& last_model() {
    static LastModel m;
    return m;
}

}  // namespace

bool inject_failure(const char* point) {
    std::lock_guard<std::mutex> lock(fail_mutex());
    auto& points = fail_points();
    auto it = points.find(point);
    // Calls at a point that is off are not counted.
    if (it == points.end() || it->second.nth == 0) return false;
    if (it->second.nth < 0) return true;
    // Equality makes a positive n fail once: with n = 2 the first call passes, the second fails
    // and the third passes again, as the count has moved on.
    return ++it->second.calls == it->second.nth;
}

Counters& counters() {
    static Counters c;
    return c;
}

void record_compiled_model(const ModelDesc& desc) {
    std::lock_guard<std::mutex> lock(fail_mutex());
    LastModel& m = last_model();
    // The record is replaced as a whole, so queries describe one model and not a mix of two.
    m.operations.clear();
    for (const Operation& op : desc.operations) m.operations.push_back(op.type);
    m.operands = desc.operands;
}

// A length of 0 reads nothing and returns the starting value.
uint64_t checksum(const void* data, size_t length) {
    // FNV-1a: enough to notice a rewritten constant.
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace nnsub

using nnsub::counters;

extern "C" void nnsub_fail_nth(const char* point, int n) {
    std::lock_guard<std::mutex> lock(nnsub::fail_mutex());
    nnsub::FailPoint& p = nnsub::fail_points()[point];
    p.nth = n;
    // Restarting the count makes n relative to this call, even when the point was already armed.
    p.calls = 0;
}

extern "C" void nnsub_stats(NnsubStats* out) {
    auto& c = counters();
    out->live_models = c.models;
    out->live_compilations = c.compilations;
    out->live_executions = c.executions;
    out->live_memories = c.memories;
    out->live_bursts = c.bursts;
    out->live_events = c.events;
    out->compilations_finished = c.finished;
    out->compilations_attempted = c.attempted;
    out->executions_run = c.runs;
    out->burst_runs = c.burst_runs;
    out->event_runs = c.event_runs;
    out->last_preference = c.preference;
    out->operations_added = c.operations_added;
    out->last_input0 = c.last_input0;
    out->last_output0 = c.last_output0;
    out->last_input0_from_memory = c.last_input0_from_memory;
    out->last_output0_from_memory = c.last_output0_from_memory;
}

// Live object counts stay as they are, because later frees still decrement them; the last input
// and output records are kept too.
extern "C" void nnsub_reset_counters(void) {
    auto& c = counters();
    c.finished = 0;
    c.attempted = 0;
    c.runs = 0;
    c.burst_runs = 0;
    c.event_runs = 0;
    c.preference = -1;
    c.operations_added = 0;
}

extern "C" int nnsub_last_compiled_operations(int32_t* codes, int capacity) {
    std::lock_guard<std::mutex> lock(nnsub::fail_mutex());
    const auto& ops = nnsub::last_model().operations;
    // The return value is the full count, so a caller can pass capacity 0 to learn the size, or
    // detect that the list was cut short.
    for (int i = 0; i < capacity && i < int(ops.size()); ++i) codes[i] = ops[i];
    return int(ops.size());
}

extern "C" int nnsub_last_compiled_operand_count(void) {
    std::lock_guard<std::mutex> lock(nnsub::fail_mutex());
    return int(nnsub::last_model().operands.size());
}

extern "C" int nnsub_last_compiled_operand(int index, int32_t* type, uint32_t* dims,
                                           int dim_capacity, int* dim_count, float* scale,
                                           int32_t* zero_point) {
    std::lock_guard<std::mutex> lock(nnsub::fail_mutex());
    const auto& operands = nnsub::last_model().operands;
    // On a bad index the output arguments are left unwritten.
    if (index < 0 || index >= int(operands.size())) return -1;
    const nnsub::Operand& op = operands[index];
    *type = op.type;
    *dim_count = int(op.dims.size());
    // dim_count already holds the real rank, so a value above dim_capacity tells the caller that
    // dims is incomplete.
    for (int i = 0; i < dim_capacity && i < int(op.dims.size()); ++i) dims[i] = op.dims[i];
    *scale = op.scale;
    *zero_point = op.zero_point;
    return 0;
}
