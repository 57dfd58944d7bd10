// The filter's frame queues: lock-free single-producer single-consumer rings
// of frame pointers holding at most 10 frames (11 slots). A ring never owns
// its frames; whoever takes one out does.
#pragma once

#include <boost/lockfree/spsc_queue.hpp>

#include <cstddef>

class IZTFrame;

namespace Orvia {

class FrameRing {
public:
    static constexpr size_t kCapacity = 10;

    // Frames in the ring: (write index - read index) modulo 11.
    size_t size() const { return ring_.read_available(); }
    bool empty() const { return size() == 0; }
    bool push(IZTFrame* frame) { return ring_.push(frame); }
    // The oldest frame, or null when the ring is empty.
    IZTFrame* pop() {
        IZTFrame* frame = nullptr;
        return ring_.pop(frame) ? frame : nullptr;
    }

private:
    boost::lockfree::spsc_queue<IZTFrame*, boost::lockfree::capacity<kCapacity>> ring_;
};

}  // namespace Orvia
