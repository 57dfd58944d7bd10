// libSRQIVExt's functions with test switches in front of them: each switch
// makes one call fail the way a device or driver would, and counters show
// what the back end asked for. The kernel network is the first model the back
// end creates.
#pragma once

#include <atomic>

#include "srqiv/srqivext_library.h"

namespace srqiv_ext_test {

struct Interception {
    std::atomic<bool> fail_kernel_compile{false};
    std::atomic<bool> fail_main_compile{false};
    std::atomic<bool> fail_kernel_inference{false};
    std::atomic<bool> fail_main_inference{false};
    std::atomic<bool> hide_main_input{false};
    // Main inferences take this much longer, and note whether their input
    // memory changed while they ran.
    std::atomic<int> main_inference_delay_ms{0};
    std::atomic<int> inputs_changed_while_running{0};
    // Main inferences whose input memory held no frame (all bytes 0).
    std::atomic<int> main_inferences_on_blank_input{0};
    std::atomic<int> main_compiles{0};
    std::atomic<int> kernel_inferences{0};
    std::atomic<int> weight_updates{0};
    // The last weight update's bytes and first scale.
    std::atomic<int> last_update_bytes{0};
};

// The switches (reset by intercepted_api()) and the table that uses them.
Interception& interception();
const srqiv::SRQIVExtApi* intercepted_api();

}  // namespace srqiv_ext_test
