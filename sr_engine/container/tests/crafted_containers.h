// Container payloads the tests and the fuzz target's seed writer share: a
// sample package of several entries, and the crafted fields that a payload
// cannot back, each with the message the parser refuses it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "srqiv/container_writer.h"

namespace srqiv::testing {

// Bytes 0, 1, 2 ... of the given length, offset by `seed`: stands for a network.
std::vector<uint8_t> network_bytes(size_t length, uint8_t seed);

// Entries of kind 4, 3, 5 and 3 again, each with its own networks.
PackageContents sample_package();

// Fields the back ends size buffers or index the networks with, each set to
// something the payload cannot back. The mutation applies to the entry that
// selector 1 picks (backends[1] of the sample package, whose main network
// holds 42 bytes).
struct FieldCase {
    const char* name;
    std::function<void(BackendContents&)> mutate;
    const char* message;
};
const std::vector<FieldCase>& field_cases();

}  // namespace srqiv::testing
