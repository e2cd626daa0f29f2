#include "file_mappings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace quorvel {
namespace {

TEST(FileMappings, OnlyRangesTouchingAMappingWithAnInodeAreFileBacked) {
    const std::string maps = ::testing::TempDir() + "quorvel_test_maps";
    std::ofstream(maps) << "00001000-00002000 r--p 00000000 08:01 4242 /data/samples.bin\n"
                           "00002000-00003000 rw-p 00000000 00:00 0 \n"
                           "not a mapping at all\n"
                           "00005000-00006000 rw-s 00000000 00:05 0 /dev/zero (deleted)\n"
                           "00007000-00008000 rw-s 00001000 08:01 99 /data/other bin\n"
                           "7ffd0000-7ffd1000 rw-p 00000000 00:00 0 [stack]\n";
    const struct {
        std::uintptr_t first;
        std::size_t bytes;
        bool mapped;
    } cases[] = {
        {0x1800, 8, true},        // inside a file
        {0x2000, 0x1000, false},  // anonymous memory right after it: ends are exclusive
        {0x0800, 0x0800, false},  // ends where the file begins
        {0x0800, 0x0801, true},   // its last byte is the file's first
        {0x6ff8, 16, true},       // from unmapped memory into a file whose name holds a space
        {0x5000, 0x1000, false},  // a shared anonymous mapping
        {0x7ffd0000, 64, false},  // the stack
        {0x1800, 0, false},       // no bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(in_file_mapping(c.first, c.bytes, maps.c_str()), c.mapped) << std::hex << c.first << "+" << c.bytes;
    std::remove(maps.c_str());
    EXPECT_FALSE(in_file_mapping(0x1800, 8, maps.c_str())) << "a map that cannot be read";
}

}  // namespace
}  // namespace quorvel
