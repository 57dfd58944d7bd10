#include <mutex>
#include <unordered_map>

#include "srqiv/chip_tables.h"
#include "srqiv/device_detection.h"
#include "srqiv/qiv_log.h"

namespace srqiv {
namespace {

const std::unordered_map<std::string, float>& cost_map() {
    static const std::unordered_map<std::string, float> map = [] {
        std::unordered_map<std::string, float> m;
        for (int i = 0; i < chip_cost_rows; ++i) m.emplace(chip_cost_table[i].chip, chip_cost_table[i].cost);
        return m;
    }();
    return map;
}

// Each table, searched in turn, narrows the text to the first of its names the
// text contains; a later table searches what an earlier one left.
std::string chip_from_cpuinfo(std::string text) {
    for (const ChipList* list : {&qualcomm_cpuinfo_chips, &mediatek_chips, &kirin_chips}) {
        if (const char* name = first_contained(*list, text)) text = name;
    }
    return text;
}

}  // namespace

ChipCost determine_chip_cost() {
    ChipCost result;
    const std::string hw = read_cpuinfo_hardware();
    if (!hw.empty()) {
        result.chip = chip_from_cpuinfo(hw);
    } else if (const char* name = last_contained(qualcomm_soc_chips, read_soc_chip_name())) {
        result.chip = name;
    }
    auto it = cost_map().find(result.chip);
    if (it == cost_map().end()) {
        QIV_LOGE("Can't find cpu cost information.\n");
    } else {
        result.cost = it->second;
    }
    return result;
}

bool chip_too_slow(float cost, int width, int height) {
    // The pixel count wraps like the 32-bit product it is.
    int32_t pixels = static_cast<int32_t>(static_cast<uint32_t>(width) * static_cast<uint32_t>(height));
    const float per_pixel = 1.9290123e-6f;  // nearest float to 1 / (960 x 540)
    return cost >= 0.1f && static_cast<float>(pixels) * per_pixel * cost > 33.0f;
}

bool lookup_chip_cost(int width, int height) {
    static const float cost = determine_chip_cost().cost;
    return chip_too_slow(cost, width, height);
}

}  // namespace srqiv
