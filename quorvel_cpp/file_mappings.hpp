// Whether memory lies in a mapping of a file, as a process's memory map lists it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

inline constexpr const char* kOwnMemoryMap = "/proc/self/maps";

// True when any byte of [first, first + bytes) lies in a mapping with a nonzero inode in maps_file (the format
// of /proc/<pid>/maps). A map that cannot be read, or an empty range, lists no mapping.
bool in_file_mapping(std::uintptr_t first, std::size_t bytes, const char* maps_file = kOwnMemoryMap);

}  // namespace quorvel
