// The frame queue of the test filters: a lock-free single-producer
// single-consumer ring of frame pointers, as the real filters use.
#pragma once

#include <boost/lockfree/spsc_queue.hpp>

#include <orvia_host/IZTFrame.h>

namespace orvia_test {

class FrameQueue {
public:
    FrameQueue() : ring_(10) {}
    ~FrameQueue() { clear(); }

    size_t size() const { return ring_.read_available(); }
    bool push(IZTFrame* frame) { return ring_.push(frame); }
    IZTFrame* pop() {
        IZTFrame* frame = nullptr;
        return ring_.pop(frame) ? frame : nullptr;
    }
    void clear() {
        while (IZTFrame* frame = pop()) delete frame;
    }

private:
    boost::lockfree::spsc_queue<IZTFrame*> ring_;
};

}  // namespace orvia_test
