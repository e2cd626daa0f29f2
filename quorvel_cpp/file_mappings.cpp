/*
 * Scans a memory map listing line by line for a file-backed mapping that overlaps a given address
 * range.
 */
#include "file_mappings.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace quorvel {

bool in_file_mapping(std::uintptr_t first, std::size_t bytes, const char* maps_file) {
    if (bytes == 0) return false;
    const std::uintptr_t last = first + bytes;
    std::ifstream maps(maps_file);
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::uintptr_t start = 0, end = 0;
        unsigned long long inode = 0;
        char dash = 0;
        std::string permissions, offset, device;
        fields >> std::hex >> start >> dash >> end >> permissions >> offset >> device >> std::dec >> inode;
        // Both ranges exclude their end, so a mapping starting exactly at last does not count.
        // Lines that fail to parse are skipped.
        if (fields && start < last && first < end && inode != 0) return true;
    }
    return false;
}

}  // namespace quorvel
