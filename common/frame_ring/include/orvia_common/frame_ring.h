// The filter's frame queues: lock-free single-producer single-consumer rings
// of frame pointers holding at most 10 frames (11 slots). A ring never owns
// its frames; whoever takes one out does.
//
// Each side may only make its own calls: the producer push and
// producerCount, the consumer pop, empty and consumerCount. Both counts are
// the number of frames held, (write index - read index) modulo 11, read from
// that side's own index and the other side's published one.
#pragma once

#include <boost/lockfree/spsc_queue.hpp>

#include <cstddef>

class IZTFrame;

namespace Orvia {

class FrameRing {
public:
    static constexpr size_t kCapacity = 10;

    // Producer side. The count may be stale by frames the consumer has taken
    // since, never by frames it has not: a count below kCapacity means the
    // next push succeeds.
    size_t producerCount() const { return kCapacity - ring_.write_available(); }
    // False (and the frame stays the caller's) when the ring is full.
    bool push(IZTFrame* frame) { return ring_.push(frame); }

    // Consumer side; the count may be stale by frames pushed since.
    size_t consumerCount() const { return ring_.read_available(); }
    bool empty() const { return consumerCount() == 0; }
    // The oldest frame, or null when the ring is empty.
    IZTFrame* pop() {
        IZTFrame* frame = nullptr;
        return ring_.pop(frame) ? frame : nullptr;
    }

private:
    boost::lockfree::spsc_queue<IZTFrame*, boost::lockfree::capacity<kCapacity>> ring_;
};

}  // namespace Orvia
