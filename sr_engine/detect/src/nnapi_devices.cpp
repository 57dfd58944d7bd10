/*
 * Picks the NNAPI device names and folding factor from the chip text, trying Qualcomm before
 * MediaTek.
 */
#include "srqiv/chip_tables.h"
#include "srqiv/device_detection.h"

namespace srqiv {

bool select_nnapi_devices(const char** kernel_device, const char** main_device,
                          int* channel_folding) {
    const std::string hw = read_cpuinfo_hardware();
    // The soc0 name counts only when cpuinfo gives no text; an unknown cpuinfo chip does not fall
    // back to it.
    bool qualcomm = hw.empty() ? first_contained(qualcomm_soc_chips, read_soc_chip_name()) != nullptr
                               : first_contained(qualcomm_cpuinfo_chips, hw) != nullptr;
    if (qualcomm) {
        *kernel_device = "qti-gpu";
        *main_device = "qti-dsp";
        *channel_folding = 2;
        return true;
    }
    // MediaTek chips are recognised only by their cpuinfo text.
    if (!hw.empty() && first_contained(mediatek_chips, hw) != nullptr) {
        // Level 30 selects "mtk-mdla"; 29, or 0 for an unreadable level, selects "neuron-ann".
        const char* device = read_sdk_level() > 29 ? "mtk-mdla" : "neuron-ann";
        *kernel_device = device;
        *main_device = device;
        *channel_folding = 1;
        return true;
    }
    return false;
}

}  // namespace srqiv
