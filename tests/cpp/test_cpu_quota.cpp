#include "engine/cpu_quota.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace quorvel {
namespace {

class QuotaFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = ::testing::TempDir();
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        quota = dir + "quorvel_" + name + "_quota";
        period = dir + "quorvel_" + name + "_period";
    }
    void TearDown() override {
        std::remove(quota.c_str());
        std::remove(period.c_str());
    }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::uint32_t workers() const { return get_cpu_quota(quota.c_str(), period.c_str()); }

    std::string quota;
    std::string period;
};

TEST_F(QuotaFiles, LimitRoundsUpToWholeCpus) {
    const struct {
        const char* quota;
        const char* period;
        std::uint32_t workers;
    } cases[] = {
        {"150000\n", "100000\n", 2},
        {"50000\n", "100000\n", 1},
        {"100000\n", "100000\n", 1},
        {"250000\n", "100000\n", 3},
        {"2147483647\n", "100000\n", 21475},
        {"9000000000000\n", "1000\n", 4294967295u},
        {"4294967296\n", "4294967295\n", 2},
    };
    for (const auto& c : cases) {
        write(quota, c.quota);
        write(period, c.period);
        EXPECT_EQ(workers(), c.workers) << c.quota << " / " << c.period;
    }
}

TEST_F(QuotaFiles, UnusableLimitFallsBackToTheHardware) {
    const std::uint32_t hardware = hardware_workers();
    EXPECT_GE(hardware, 1u);
    for (const char* text : {"-1\n", "", "max\n", "0\n"}) {
        write(quota, text);
        write(period, "100000\n");
        EXPECT_EQ(workers(), hardware) << '"' << text << '"';
    }
    write(quota, "150000\n");
    std::remove(period.c_str());
    EXPECT_EQ(workers(), hardware);
    std::remove(quota.c_str());
    EXPECT_FALSE(cgroup_exists(quota.c_str()));
    EXPECT_EQ(workers(), hardware);
}

TEST(ThreadCap, OnlyAPositiveWholeNumberSetsACap) {
    const struct {
        const char* value;
        std::uint32_t cap;
    } cases[] = {
        {"1", 1},           {"3", 3},   {"08", 8},  {"4294967295", 4294967295u}, {"99999999999999999999", 4294967295u},
        {nullptr, 0},       {"", 0},    {"0", 0},   {"-1", 0},                    {"+2", 0},
        {" 2", 0},          {"2 ", 0},  {"2.5", 0}, {"two", 0},                   {"0x4", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(thread_cap(c.value), c.cap) << (c.value ? c.value : "(unset)");
}

}  // namespace
}  // namespace quorvel
