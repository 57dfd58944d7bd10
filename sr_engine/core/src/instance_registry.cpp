/*
 * Maps handles to shared instances for the whole process behind one mutex; find returns a counted
 * reference, so an instance in use survives a concurrent erase.
 */
#include "srqiv/instance_registry.h"

namespace srqiv {
namespace {

// Constructed when the library is loaded, destroyed at process exit.
InstanceRegistry g_registry;

}  // namespace

InstanceRegistry& instance_registry() { return g_registry; }

void InstanceRegistry::insert(uint64_t handle, std::shared_ptr<SRBackend> instance) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A handle already present keeps its old instance, as emplace does not overwrite.
    map_.emplace(handle, std::move(instance));
}

std::shared_ptr<SRBackend> InstanceRegistry::find(uint64_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(handle);
    return it == map_.end() ? nullptr : it->second;
}

bool InstanceRegistry::erase(uint64_t handle) {
    std::shared_ptr<SRBackend> last;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(handle);
    if (it == map_.end()) return false;
    // Moving the pointer out first keeps the instance's destructor from running under the mutex.
    last = std::move(it->second);
    map_.erase(it);
    return true;
}

size_t InstanceRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.size();
}

}  // namespace srqiv
