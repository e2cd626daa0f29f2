// ScratchBuffer: a work area of Complex samples taken from the calling thread's stack of reusable areas.
#pragma once

#include "fftw_buffer.hpp"

#include <fftw3.h>

#include <cstddef>
#include <vector>

namespace quorvel {

// One area per nesting depth, each kept at the largest size asked of it, so that the slices a worker corrects
// one after another reuse the same memory instead of asking the allocator, and the system for fresh pages,
// again for every slice. Released when the thread ends; the driver's workers end with the call.
struct ScratchStack {
    struct Area {
        FftwBuffer buffer;
        std::size_t capacity;
    };
    std::vector<Area> areas;
    std::size_t depth = 0;
};

inline ScratchStack& this_thread_scratch() {
    thread_local ScratchStack stack;
    return stack;
}

// Taken on construction and given back on destruction, so scoped buffers nest in strict reverse order. Its
// contents are whatever the area last held: callers initialise what they read.
class ScratchBuffer {
public:
    explicit ScratchBuffer(std::size_t count) : stack_(this_thread_scratch()) {
        if (stack_.depth == stack_.areas.size()) stack_.areas.push_back({FftwBuffer(0), 0});
        ScratchStack::Area& area = stack_.areas[stack_.depth];
        if (area.capacity < count) {
            // The old area goes first, so that the peak holds only the new one.
            area = {FftwBuffer(0), 0};
            area.buffer = FftwBuffer(count);
            area.capacity = count;
        }
        data_ = area.buffer.get();
        ++stack_.depth;
    }
    ~ScratchBuffer() { --stack_.depth; }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    fftw_complex* get() const { return data_; }
    double* doubles() const { return reinterpret_cast<double*>(data_); }

private:
    ScratchStack& stack_;
    fftw_complex* data_ = nullptr;
};

}  // namespace quorvel
