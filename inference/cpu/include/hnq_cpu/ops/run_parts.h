// Runs body(part) for parts 0 .. parts - 1 on the process-wide worker pool
// through the back end's task slot.
#pragma once

#include <functional>
#include <utility>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/thread_pool.h"

namespace hnq {

inline void runCPUParts(const CPUBackend* cpu, int parts, const std::function<void(int)>& body) {
  CPUPoolTask task;
  task.partCount = parts;
  task.function = body;
  CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
}

}  // namespace hnq
