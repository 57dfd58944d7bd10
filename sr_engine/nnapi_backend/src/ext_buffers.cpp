/*
 * Keeps one process-wide atomic hook through which a test makes chosen buffers count as failed;
 * with null, the initial value, none does.
 */
#include "srqiv/ext_buffers.h"

#include <atomic>

namespace srqiv {
namespace {

std::atomic<BufferFailureFn> g_fails{nullptr};

}  // namespace

void set_buffer_failure_for_testing(BufferFailureFn fails) { g_fails.store(fails, std::memory_order_release); }

bool buffer_fails_for_testing(ExtBuffer buffer) {
    const BufferFailureFn fails = g_fails.load(std::memory_order_acquire);
    return fails != nullptr && fails(buffer);
}

}  // namespace srqiv
