/*
 * Checks how CPU limits are read from text files, from an environment-style string and from the
 * thread's affinity mask, and how they combine into one count. The file-based tests write small
 * imitations of the kernel's files into the test's temporary folder and pass their paths in, so
 * the expected values do not depend on the machine's own control groups. Where no version-1 quota
 * applies, the expected value is taken from the hardware count at run time. Two conventions
 * differ: an unusable version-1 quota yields the hardware count, while an absent cpu.max limit or
 * thread cap yields 0.
 */
#include "engine/cpu_quota.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace quorvel {
namespace {

// A version-1 quota and period file per test. The test's name is part of both paths, so tests
// running side by side do not overwrite each other's files. Setup only chooses the paths; a file
// exists once a test writes it.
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
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next read; an earlier text is replaced.
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::uint32_t workers() const { return get_cpu_quota(quota.c_str(), period.c_str()); }

    std::string quota;
    std::string period;
};

// The count is quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2. The last rows
// cover wide values: 9000000000000 / 1000 is 9000000000 and saturates at the largest 32-bit count,
// and 4294967296 / 4294967295 lies just above 1 and gives 2, which needs more than 32 bits for the
// quota.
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
    // A valid quota is put back first, so that the missing period alone causes the fallback;
    // afterwards both files are gone.
    write(quota, "150000\n");
    std::remove(period.c_str());
    EXPECT_EQ(workers(), hardware);
    std::remove(quota.c_str());
    EXPECT_FALSE(cgroup_exists(quota.c_str()));
    EXPECT_EQ(workers(), hardware);
}

// Zero stands for no cap. Digits beyond 32 bits saturate instead of being refused, and a leading
// zero does not mean octal, so "08" is 8. A sign, a space or a decimal point makes the whole text
// invalid, not just the rest of it.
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

// A fake /proc/self/cgroup and version-2 hierarchy (and version-1 quota files) in a folder of the test's own.
class CgroupTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::path(::testing::TempDir()) /
               ("quorvel_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run may have left under the same name.
        std::filesystem::remove_all(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    void write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path path = root / relative;
        // An output stream does not create folders, so nested groups such as fs/a/b need theirs
        // made first.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Files as {path under the folder: content}; "cgroup" is the process's own, "fs/..." the hierarchy.
    void lay_out(const std::map<std::string, std::string>& files) {
        // Each case starts from an empty tree; otherwise an ancestor's cpu.max from the case
        // before could lower the next result. The fs folder is made even when a case puts no file
        // in it.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "fs");
        for (const auto& [relative, text] : files) write(relative, text);
    }
    // The strings from own() and mount() are temporaries that live until the call returns, so
    // their pointers may be used in the call but not kept.
    std::uint32_t cpu_max() const { return cpu_max_cpus(own().c_str(), mount().c_str()); }
    std::string own() const { return (root / "cgroup").string(); }
    std::string mount() const { return (root / "fs").string(); }

    std::filesystem::path root;
};

// Each limit is rounded up and the lowest wins; 0 means that none was found. In the ancestor case
// the job allows 4 CPUs, user.slice 1 and the root has no limit, so the result is 1. Several cases
// expecting 0 do supply a readable cpu.max, which shows that it is ignored without a usable
// version-2 line.
TEST_F(CgroupTree, CpuMaxIsTheLowestLimitOfTheGroupAndItsAncestors) {
    const struct {
        const char* name;
        std::map<std::string, std::string> files;
        std::uint32_t cpus;
    } cases[] = {
        {"container's own group seen as the root", {{"cgroup", "0::/\n"}, {"fs/cpu.max", "200000 100000\n"}}, 2},
        {"no limit", {{"cgroup", "0::/\n"}, {"fs/cpu.max", "max 100000\n"}}, 0},
        {"own group, rounded up",
         {{"cgroup", "0::/user.slice/job\n"}, {"fs/user.slice/job/cpu.max", "150000 100000\n"}},
         2},
        {"an ancestor's lower limit binds",
         {{"cgroup", "0::/user.slice/job\n"},
          {"fs/user.slice/job/cpu.max", "400000 100000\n"},
          {"fs/user.slice/cpu.max", "100000 100000\n"},
          {"fs/cpu.max", "max 100000\n"}},
         1},
        {"the own group's lower limit binds",
         {{"cgroup", "0::/a/b\n"}, {"fs/a/b/cpu.max", "50000 100000\n"}, {"fs/a/cpu.max", "300000 100000\n"}},
         1},
        {"a group without the file, an ancestor with one",
         {{"cgroup", "0::/gone\n"}, {"fs/cpu.max", "300000 100000\n"}},
         3},
        {"hybrid hierarchy: the version-2 line among version-1 ones",
         {{"cgroup", "12:cpu,cpuacct:/x\n1:name=systemd:/x\n0::/x\n"}, {"fs/x/cpu.max", "250000 100000\n"}},
         3},
        {"version 1 only", {{"cgroup", "12:cpu,cpuacct:/x\n"}, {"fs/x/cpu.max", "100000 100000\n"}}, 0},
        {"no own-group file", {{"fs/cpu.max", "100000 100000\n"}}, 0},
        {"a group outside this namespace's view",
         {{"cgroup", "0::/../elsewhere\n"}, {"fs/cpu.max", "100000 100000\n"}},
         0},
        {"relative path", {{"cgroup", "0::x\n"}, {"fs/x/cpu.max", "100000 100000\n"}}, 0},
        {"quota beyond 32 bits of CPUs",
         {{"cgroup", "0::/\n"}, {"fs/cpu.max", "18446744073709551615 1\n"}},
         4294967295u},
    };
    for (const auto& c : cases) {
        lay_out(c.files);
        EXPECT_EQ(cpu_max(), c.cpus) << c.name;
    }
}

// Exactly two unsigned decimal fields are accepted, neither of them zero. 18446744073709551616 is
// 2^64 and no longer fits 64 bits, whereas one less is accepted in the test above and saturates.
TEST_F(CgroupTree, MalformedCpuMaxIsNoLimit) {
    for (const char* text : {"", "\n", "max\n", "200000\n", "-200000 100000\n", "2e5 100000\n", "200000 0\n",
                             "0 100000\n", "200000 100000 7\n", "200000 -1\n", "18446744073709551616 1\n",
                             "+200000 100000\n", "200000 1e5\n"}) {
        lay_out({{"cgroup", "0::/\n"}, {"fs/cpu.max", text}});
        EXPECT_EQ(cpu_max(), 0u) << '"' << text << '"';
    }
}

// Each source is the lowest at least once: quota 200000 gives 2 against 64 and 3, affinity 1 beats
// 1000 and 3, and cpu.max gives 3 against 4 and 64. A quota of 100000000 means 1000 CPUs and so
// does not bind here.
TEST_F(CgroupTree, AllowedCpusAreTheLowestOfEveryLimit) {
    const struct {
        const char* quota;  // version 1, against a period of 100000
        std::uint32_t affinity;
        const char* cpu_max;  // version 2; null: no file
        std::uint32_t cpus;
    } cases[] = {
        {"100000000", 64, nullptr, 64},  {"100000000", 64, "300000 100000", 3}, {"400000", 64, "300000 100000", 3},
        {"200000", 64, "300000 100000", 2}, {"100000000", 1, "300000 100000", 1}, {"-1", 5, "max 100000", 5},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> files{{"cgroup", "0::/job\n"}, {"quota", c.quota}, {"period", "100000\n"}};
        if (c.cpu_max) files["fs/job/cpu.max"] = c.cpu_max;
        lay_out(files);
        // Named strings keep the two paths alive for the pointers passed below.
        const std::string quota = (root / "quota").string(), period = (root / "period").string();
        // No version-1 quota: the hardware thread count stands in for it.
        const std::uint32_t expected = std::string(c.quota) == "-1" ? std::min(hardware_workers(), c.cpus) : c.cpus;
        EXPECT_EQ(allowed_cpus({quota.c_str(), period.c_str(), own().c_str(), mount().c_str(), c.affinity}), expected)
            << c.quota << ", affinity " << c.affinity << ", " << (c.cpu_max ? c.cpu_max : "no cpu.max");
    }
}

TEST(AffinityCpus, ThreadPinnedToOneCpuMayUseOne) {
    std::uint32_t affinity = 0, allowed = 0;
    // On a thread of its own, so that the rest of the tests keep every CPU.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        ASSERT_EQ(sched_getaffinity(0, sizeof one, &one), 0);
        // The CPU is picked from the thread's present mask, because CPU 0 may be outside it and
        // pinning to a forbidden CPU would fail.
        const int first = [&] {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &one)) return cpu;
            return -1;
        }();
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // A failed assertion leaves only this lambda; the counts then stay 0 and the checks after
        // the join fail too.
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        affinity = affinity_cpus();
        allowed = allowed_cpus();
    }).join();
    EXPECT_EQ(affinity, 1u);
    EXPECT_EQ(allowed, 1u);
    EXPECT_GE(affinity_cpus(), 1u);
}

}  // namespace
}  // namespace quorvel
