/*
 * Builds the sample package and the table of field changes that the parser must refuse. The two
 * depend on each other: offsets, sizes and messages in the table are worked out for backends[1],
 * whose seed 2 gives a 42-byte main network. A change to the sample's seeds, sizes or entry order
 * therefore means recalculating the table and the tests that use it.
 */
#include "crafted_containers.h"

#include <string>

namespace srqiv::testing {

// Values wrap after 255: with seed 250, the byte at index 6 is 0.
std::vector<uint8_t> network_bytes(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

PackageContents sample_package() {
    PackageContents contents;
    contents.converter_version = "1.2.0";
    auto entry = [](uint8_t kind, uint8_t seed, bool four_channel) {
        BackendContents b;
        b.kind = kind;
        // The kind is repeated as the pad and inside the JSON text, so these fields tell which
        // entry was read.
        b.model_config = ModelConfigContents{four_channel, 0.25f, kind, "{\"kind\":" + std::to_string(kind) + "}"};
        // A range inside the main network (40 + seed bytes): 20 + 3 x seed bytes.
        b.dcnn = DcnnContents{"dcnn_" + std::to_string(seed), 4 + seed, 8 + seed, 1};
        b.main_network = network_bytes(40 + seed, seed);
        // The added 100 and 200 keep the parts of one entry apart: for seed 2 the main network
        // starts with 2 and the kernel with 102, so swapped parts are noticed.
        b.kernel_network = network_bytes(24 + seed, static_cast<uint8_t>(seed + 100));
        if (kind == 5) b.second_network = network_bytes(16 + seed, static_cast<uint8_t>(seed + 200));
        return b;
    };
    contents.backends = {entry(4, 1, false), entry(3, 2, true), entry(5, 3, true), entry(3, 4, false)};
    return contents;
}

// Each used to load with success.
const std::vector<FieldCase>& field_cases() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const std::vector<FieldCase> cases = {
    {"offset_past_a_4_byte_network",
     [](BackendContents& b) {
         b.main_network = network_bytes(4, 2);
         b.dcnn->byte_offset = 100000;
         // With no elements the range ends at its own offset, so the offset alone must cause the
         // refusal.
         b.dcnn->element_count = 0;
     },
     "DCNN range ends at byte 100000, past the 4-byte main network\n"},
    {"negative_offset", [](BackendContents& b) { b.dcnn->byte_offset = -8; }, "DCNN byte offset -8 is negative\n"},
    {"negative_count", [](BackendContents& b) { b.dcnn->element_count = -1; }, "DCNN element count -1 is negative\n"},
    // In 32 bits the end would wrap to 2147483640 + 4 x 2147483647 = 2147483636.
    {"count_overflowing_with_offset",
     [](BackendContents& b) {
         b.dcnn->byte_offset = 2147483640;
         b.dcnn->element_count = 2147483647;
         // Kind 0 takes 4 bytes per element, which gives the end 2147483640 + 4 x 2147483647 =
         // 10737418228.
         b.dcnn->element_kind = 0;
     },
     "DCNN range ends at byte 10737418228, past the 42-byte main network\n"},
    {"range_one_byte_past_the_end",
     [](BackendContents& b) {
         b.dcnn->byte_offset = 3;
         // 3 + 2 x 20 = 43, one more than the network holds.
         b.dcnn->element_count = 20;
     },
     "DCNN range ends at byte 43, past the 42-byte main network\n"},
    {"unknown_element_kind", [](BackendContents& b) { b.dcnn->element_kind = 7; }, "DCNN element kind 7 is unknown\n"},
    {"negative_pad", [](BackendContents& b) { b.model_config->model_pad = -1; }, "Model pad -1 is outside [0, 64]\n"},
    {"huge_pad", [](BackendContents& b) { b.model_config->model_pad = 1 << 30; },
     "Model pad 1073741824 is outside [0, 64]\n"},
    {"quant_not_json", [](BackendContents& b) { b.model_config->quant_params = "scale=0.5"; },
     "Quantisation parameters are not a JSON object\n"},
    {"quant_json_array", [](BackendContents& b) { b.model_config->quant_params = "[0.5, 0]"; },
     "Quantisation parameters are not a JSON object\n"},
    {"quant_with_trailing_bytes", [](BackendContents& b) { b.model_config->quant_params = "{\"s\": 1} }"; },
     "Quantisation parameters are not a JSON object\n"},
    };
    return cases;
}

}  // namespace srqiv::testing
