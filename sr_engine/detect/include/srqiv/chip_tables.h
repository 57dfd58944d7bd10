// Fixed tables of chip names and per-chip frame costs. Lists are searched in
// their order; a text "contains" a name when the name occurs anywhere in it.
#pragma once

#include <string>

namespace srqiv {

struct ChipList {
    const char* const* names;
    int count;
};

extern const ChipList qualcomm_cpuinfo_chips;
extern const ChipList qualcomm_soc_chips;
extern const ChipList mediatek_chips;
extern const ChipList kirin_chips;

struct ChipCostRow {
    const char* chip;
    float cost;
};
extern const ChipCostRow chip_cost_table[];
extern const int chip_cost_rows;

// The first name of `list` that `text` contains, or null.
const char* first_contained(const ChipList& list, const std::string& text);
// The last name of `list` that `text` contains, or null.
const char* last_contained(const ChipList& list, const std::string& text);

}  // namespace srqiv
