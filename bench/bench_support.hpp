// What both benchmark programs share: their command line, a wall clock, a silenced stdout and the test volume.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::bench {

struct Options {
    // In the module's order: volumes, slices, y, x.
    std::uint32_t ndwi = 4, nz = 20, ny = 128, nx = 128;
    std::uint32_t workers = 2;
    std::uint32_t runs = 5;
    std::vector<double> pfvs{1.0, 0.875, 0.75, 0.625};
    std::vector<bool> phases{false, true};
    bool pfdimf = true;
    std::uint32_t minW = 1, maxW = 3, nsh = 20;
};

// Exits with a usage message on anything it does not understand.
Options parse_options(int argc, char** argv, const char* program);

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The module reports its parameters and progress on stdout; the timings must not pay for a terminal.
class SilencedStdout {
public:
    SilencedStdout();
    ~SilencedStdout();
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;

private:
    int saved_ = -1;
};

// A magnitude series of ellipses with sharp edges and a little noise, and a smooth phase inside (-pi, pi).
struct TestVolume {
    std::vector<double> magnitude;
    std::vector<double> phase;
};
TestVolume make_test_volume(const Options& options);

double median(std::vector<double> values);

}  // namespace quorvel::bench
