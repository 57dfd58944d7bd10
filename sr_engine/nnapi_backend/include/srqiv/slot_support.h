// What the two back ends' model slots share: a network part of the container
// in the engine's model format, and the thread a pipelined frame runs its
// slot's inference on.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "srqiv/sr_backend.h"

namespace srqiv {

// What both slot back ends answer alike: a rebuild asked for from outside
// (the next frame makes both slots anew) and no render parameter.
class SlotBackend : public SRBackend {
public:
    void set_need_rebuild() override { need_rebuild_.store(true); }
    float render_param() override { return 0.0f; }

protected:
    std::atomic<bool> need_rebuild_{false};
};

// A network part as the container stores it (every byte complemented), back
// in the engine's model format.
inline std::vector<uint8_t> complemented(const std::vector<uint8_t>& stored) {
    std::vector<uint8_t> bytes(stored.size());
    for (size_t k = 0; k < stored.size(); ++k) bytes[k] = uint8_t(~stored[k]);
    return bytes;
}

// Runs one inference of a slot on a thread of its own; the code is kept atomically.
template <typename Slot>
class InferenceThread {
public:
    explicit InferenceThread(Slot* slot) : thread_([this, slot] { code_.store(slot->run()); }) {}
    ~InferenceThread() { join(); }
    InferenceThread(const InferenceThread&) = delete;
    InferenceThread& operator=(const InferenceThread&) = delete;
    int join() {
        if (thread_.joinable()) thread_.join();
        return code_.load();
    }

private:
    std::atomic<int> code_{0};
    std::thread thread_;
};

}  // namespace srqiv
