// Test-side reader of the H.266 data files (tools/vvc-tables/h266): the
// references take the standard's numbers from the data itself, not from the
// generated tables the kernels are given.
#pragma once

#include <string>
#include <vector>

namespace h266 {

// Values of table `name` in row-major order; fails the test (and returns an
// empty vector) when the table is missing or its size differs from `count`.
const std::vector<int>& table(const std::string& name, size_t count);

}  // namespace h266
