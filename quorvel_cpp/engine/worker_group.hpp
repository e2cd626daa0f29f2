// WorkerGroup: worker threads started one by one, every one joined on every way out, the last failure kept, and
// told to stop when the calling thread, asked now and then while it waits, says so.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {

// Run in the calling thread while workers run: true when the call should stop (a signal handler raised).
using InterruptCheck = std::function<bool()>;

// Thrown by a driver whose workers were told to stop by its InterruptCheck, once all of them have ended and
// everything of the run is released.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Runs an InterruptCheck about every kInterval of waiting for workers, however that waiting is split among
// worker groups, so that a call made of many short runs is asked as often as one long run.
class InterruptPoll {
public:
    static constexpr std::chrono::milliseconds kInterval{100};

    explicit InterruptPoll(InterruptCheck check = {})
        : check_(std::move(check)), due_(std::chrono::steady_clock::now() + kInterval) {}

    bool active() const { return static_cast<bool>(check_); }
    std::chrono::steady_clock::time_point due() const { return due_; }
    bool check() {
        due_ = std::chrono::steady_clock::now() + kInterval;
        return check_();
    }

private:
    InterruptCheck check_;
    std::chrono::steady_clock::time_point due_;
};

// What became of a group of workers: the last failure kept, and whether the interruption check stopped them.
struct WorkersOutcome {
    std::exception_ptr failure;
    bool interrupted = false;
};

class WorkerGroup {
public:
    // Room for every thread up front: a thread appended to a vector that fails to grow would end the process.
    explicit WorkerGroup(std::uint32_t capacity) { threads_.reserve(capacity); }
    // Left by an exception: the workers stop after their current unit of work.
    ~WorkerGroup() {
        stop_ = true;
        join();
    }
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // Runs work on a new thread; a failure of the work, or of starting the thread, is kept.
    template <typename Work>
    void start(Work work) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
        try {
            threads_.emplace_back([this, work = std::move(work)]() mutable {
                try {
                    work();
                } catch (...) {
                    capture();
                }
                ended();
            });
        } catch (...) {
            ended();
            capture();
        }
    }

    // Keeps the exception being handled, for a failure outside the workers that the caller wants reported.
    void capture() {
        const std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::current_exception();
    }

    // True once the workers are told to stop; they read it between units of work.
    const std::atomic<bool>& stop_flag() const { return stop_; }

    // Blocks until every started worker has ended, running poll's check whenever it falls due meanwhile (and
    // once more when it is overdue as they end). Returns whether the check said stop, which tells the workers
    // to; a check that throws stops them too, its failure kept.
    bool wait(InterruptPoll& poll) {
        bool interrupted = false;
        std::unique_lock<std::mutex> lock(mutex_);
        const auto all_ended = [this] { return running_ == 0; };
        for (;;) {
            if (poll.active() && !stop_ && std::chrono::steady_clock::now() >= poll.due()) {
                lock.unlock();
                try {
                    interrupted = poll.check();
                } catch (...) {
                    capture();
                    stop_ = true;
                }
                lock.lock();
                if (interrupted) stop_ = true;
            }
            if (running_ == 0) return interrupted;
            if (poll.active() && !stop_)
                ended_.wait_until(lock, poll.due(), all_ended);
            else
                ended_.wait(lock, all_ended);
        }
    }

    // wait(poll), then join(): what became of the workers once every one has ended.
    WorkersOutcome finish(InterruptPoll& poll) {
        WorkersOutcome outcome;
        outcome.interrupted = wait(poll);
        outcome.failure = join();
        return outcome;
    }

    // Waits for every started thread and returns the last failure kept, or null.
    std::exception_ptr join() {
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
        const std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

private:
    void ended() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --running_;
        }
        ended_.notify_all();
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::uint32_t running_ = 0;
    std::atomic<bool> stop_{false};
    std::exception_ptr failure_;
};

}  // namespace quorvel
