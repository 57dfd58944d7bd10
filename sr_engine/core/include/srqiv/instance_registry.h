// The process-wide map from handle (the instance's address) to instance.
// Its own mutex is held only for the map operations, never while an instance
// mutex is awaited, so lookups, creation and release from several threads do
// not race and cannot deadlock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "srqiv/sr_backend.h"

namespace srqiv {

class InstanceRegistry {
public:
    InstanceRegistry() { map_.max_load_factor(1.0f); }

    // Inserts unless the handle is present; an existing entry is never replaced.
    void insert(uint64_t handle, std::shared_ptr<SRBackend> instance);
    // A shared owner of the instance, or null.
    std::shared_ptr<SRBackend> find(uint64_t handle) const;
    // True when the handle was present.
    bool erase(uint64_t handle);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<SRBackend>> map_;
};

InstanceRegistry& instance_registry();

inline uint64_t handle_of(const SRBackend* instance) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(instance));
}

}  // namespace srqiv
