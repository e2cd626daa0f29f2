// WorkerGroup: worker threads started one by one, every one joined on every way out, the last failure kept.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {

class WorkerGroup {
public:
    // Room for every thread up front: a thread appended to a vector that fails to grow would end the process.
    explicit WorkerGroup(std::uint32_t capacity) { threads_.reserve(capacity); }
    ~WorkerGroup() { join(); }
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // Runs work on a new thread; a failure of the work, or of starting the thread, is kept.
    template <typename Work>
    void start(Work work) {
        try {
            threads_.emplace_back([this, work = std::move(work)]() mutable {
                try {
                    work();
                } catch (...) {
                    capture();
                }
            });
        } catch (...) {
            capture();
        }
    }

    // Keeps the exception being handled, for a failure outside the workers that the caller wants reported.
    void capture() {
        const std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::current_exception();
    }

    // Waits for every started thread and returns the last failure kept, or null.
    std::exception_ptr join() {
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
        const std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

private:
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::exception_ptr failure_;
};

}  // namespace quorvel
