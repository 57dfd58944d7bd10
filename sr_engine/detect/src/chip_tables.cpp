/*
 * Keeps the chip names and costs as constant arrays and finds names in a text by substring. Order
 * within a list decides the result when several names match, because first_contained stops at the
 * first hit and last_contained goes on to the end.
 */
#include "srqiv/chip_tables.h"

#include <iterator>

namespace srqiv {
namespace {

const char* const kQualcommCpuinfo[] = {"SM8350", "SM8250", "SM8150", "8cx",
                                        "SM8450", "SM7250", "765G",   "768G"};
const char* const kQualcommSoc[] = {"SDM855", "SM_WAIPIO", "SM_LAHAINA", "SM_SAIPAN", "SM8250"};
const char* const kMediatek[] = {"MT6873", "MT6875", "MT6877", "MT6889", "MT6891", "MT6893"};
// "990" stands before "990 5G" and is part of it, so first_contained answers "990" for both.
const char* const kKirin[] = {"985", "990", "990 5G", "9000"};

// Taking the array by reference keeps its length N, so a list's count follows when names are
// added.
template <size_t N>
constexpr ChipList list_of(const char* const (&names)[N]) {
    return ChipList{names, static_cast<int>(N)};
}

}  // namespace

const ChipList qualcomm_cpuinfo_chips = list_of(kQualcommCpuinfo);
const ChipList qualcomm_soc_chips = list_of(kQualcommSoc);
const ChipList mediatek_chips = list_of(kMediatek);
const ChipList kirin_chips = list_of(kKirin);

// Not every listed name has a row: "8cx", "MT6873", "MT6889", "MT6893" and "990 5G" have none.
const ChipCostRow chip_cost_table[] = {
    {"SM8450", 10.0f},    {"SM8350", 11.0f},     {"SM8250", 25.0f},    {"SM8150", 25.0f},
    {"765G", 35.0f},      {"SM7250", 35.0f},     {"SDM855", 25.0f},    {"SM_WAIPIO", 10.0f},
    {"SM_LAHAINA", 10.0f}, {"SM_SAIPAN", 35.0f}, {"MT6891", 20.0f},    {"MT6877", 20.0f},
    {"MT6875", 25.0f},    {"768G", 25.0f},       {"985", 45.0f},       {"990", 25.0f},
    {"9000", 25.0f},
};
const int chip_cost_rows = static_cast<int>(std::size(chip_cost_table));

// The result points into the table, not into `text`, so it stays valid after `text` is gone.
const char* first_contained(const ChipList& list, const std::string& text) {
    for (int i = 0; i < list.count; ++i)
        if (text.find(list.names[i]) != std::string::npos) return list.names[i];
    return nullptr;
}

const char* last_contained(const ChipList& list, const std::string& text) {
    const char* found = nullptr;
    for (int i = 0; i < list.count; ++i)
        if (text.find(list.names[i]) != std::string::npos) found = list.names[i];
    return found;
}

}  // namespace srqiv
