// The loop execution (op type 600 with a LoopParams parameter): a fixed
// number of iterations of region commands (copies, element-wise operations,
// matrix products) over strided views of the loop's tensors.
#pragma once

#include "hnq_core/backend.h"
#include "hnq_model/schema.h"

namespace hnq {

class CPUBackend;

// A new loop execution for the op's loop table (never null).
Execution* createCPUWhile(CPUBackend* backend, const LoopParams* loop);

}  // namespace hnq
