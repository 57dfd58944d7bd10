// While a NanFreshMemory lives, every block operator new hands out (in this
// process, the libraries' allocations included) is filled with 0xff bytes:
// each float read from it before being written is a NaN, so a member a
// library leaves unset shows up in the output on every run instead of only
// when the heap happens to hold a NaN. One thread at a time.
#pragma once

namespace zel_test {

class NanFreshMemory {
public:
    NanFreshMemory();
    ~NanFreshMemory();
    NanFreshMemory(const NanFreshMemory&) = delete;
    NanFreshMemory& operator=(const NanFreshMemory&) = delete;
};

}  // namespace zel_test
