/*
 * Tests how WorkerGroup::wait polls an interrupt check while two threads run, and what join hands
 * back afterwards. Each WaitCase sets how the check and the workers behave, then gives the
 * expected wait result, number of checks and whether join returns a failure. Spinning workers end
 * only through the stop flag, so those cases also prove that it gets raised.
 */
#include "engine/worker_group.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel {
namespace {

struct WaitCase {
    const char* name;
    bool has_check;
    int stop_at;       // the check says stop at its stop_at-th run; 0: never
    bool check_throws;  // at its first run
    bool spin;          // the workers run until told to stop, else end at once
    bool overdue;       // the check is already due when the wait begins
    bool interrupted;
    int checks;
    // A throwing check counts as a failure, not an interruption: wait returns false and join
    // returns non-null.
    bool failure;
};

class WorkerGroupWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WorkerGroupWait, AsksTheCheckWhileWorkersRunAndStopsThemWhenItSaysSo) {
    const WaitCase c = GetParam();
    int checks = 0;
    InterruptCheck check;
    if (c.has_check)
        check = [&] {
            ++checks;
            if (c.check_throws) throw std::runtime_error("check failed");
            // The count is raised before this comparison, so it is at least 1 and a stop_at of 0
            // never matches.
            return checks == c.stop_at;
        };
    InterruptPoll poll(check);
    // Sleeping past the interval makes a check due even when the workers finish at once.
    if (c.overdue) std::this_thread::sleep_for(InterruptPoll::kInterval + std::chrono::milliseconds(50));

    WorkerGroup workers(2);
    const std::atomic<bool>& stop = workers.stop_flag();
    for (int t = 0; t < 2; ++t)
        workers.start([&] {
            while (c.spin && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    EXPECT_EQ(workers.wait(poll), c.interrupted);
    EXPECT_EQ(checks, c.checks);
    // The workers use c and stop by reference, so they must have ended before this function
    // returns.
    EXPECT_EQ(workers.join() != nullptr, c.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, WorkerGroupWait,
    ::testing::Values(WaitCase{"stop_at_first_check", true, 1, false, true, false, true, 1, false},
                      WaitCase{"stop_at_third_check", true, 3, false, true, false, true, 3, false},
                      WaitCase{"throwing_check_stops_and_is_kept", true, 0, true, true, false, false, 1, true},
                      WaitCase{"overdue_check_runs_once_after_the_workers", true, 0, false, false, true, false, 1,
                               false},
                      WaitCase{"no_check", false, 0, false, false, true, false, 0, false}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
