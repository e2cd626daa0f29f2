/*
 * Turns a command line into benchmark settings, mutes standard output for a scope, builds a
 * repeatable synthetic volume and reduces run times to a median. The text helpers report bad input
 * by throwing, and parse_options catches that and ends the process with status 2. The volume's
 * samples follow from the shape options and a fixed noise seed, so runs with the same shape work
 * on the same data.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace quorvel::bench {
namespace {

// Empty text gives no parts, and 1,,2 gives an empty middle part, which the number and flag
// conversions then reject.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ',')) parts.push_back(part);
    return parts;
}

std::uint32_t to_count(const std::string& text) {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used);
    // stoul stops at the first character it cannot use, so 12x would pass as 12 without the length
    // check. The range check keeps 4294967296 from being cast to 0 where unsigned long has 64
    // bits.
    if (used != text.size() || value > 0xffffffffUL) throw std::invalid_argument(text);
    return static_cast<std::uint32_t>(value);
}

bool to_flag(const std::string& text) {
    if (text == "0") return false;
    if (text == "1") return true;
    throw std::invalid_argument(text);
}

[[noreturn]] void usage(const char* program) {
    std::cerr << "usage: " << program
              << " [--shape V,S,Y,X] [--workers N] [--runs N] [--pfv F,...] [--phase 0,1]"
                 " [--pfdimf 0|1] [--minW N] [--maxW N] [--nsh N]\n";
    std::exit(2);
}

}  // namespace

Options parse_options(int argc, char** argv, const char* program) {
    Options o;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string key = argv[i];
            if (i + 1 >= argc) usage(program);
            const std::string value = argv[++i];
            if (key == "--shape") {
                const std::vector<std::string> parts = split(value);
                if (parts.size() != 4) usage(program);
                o.ndwi = to_count(parts[0]);
                o.nz = to_count(parts[1]);
                o.ny = to_count(parts[2]);
                o.nx = to_count(parts[3]);
            } else if (key == "--workers") {
                o.workers = to_count(value);
            } else if (key == "--runs") {
                o.runs = to_count(value);
            } else if (key == "--pfv") {
                // The given list replaces the default fractions instead of extending them.
                o.pfvs.clear();
                for (const std::string& part : split(value)) o.pfvs.push_back(std::stod(part));
            } else if (key == "--phase") {
                o.phases.clear();
                for (const std::string& part : split(value)) o.phases.push_back(to_flag(part));
            } else if (key == "--pfdimf") {
                o.pfdimf = to_flag(value);
            } else if (key == "--minW") {
                o.minW = to_count(value);
            } else if (key == "--maxW") {
                o.maxW = to_count(value);
            } else if (key == "--nsh") {
                o.nsh = to_count(value);
            } else {
                usage(program);
            }
        }
    } catch (const std::logic_error&) {
        usage(program);
    }
    if (o.workers == 0 || o.runs == 0) usage(program);
    return o;
}

SilencedStdout::SilencedStdout() {
    // Text buffered so far must leave before descriptor 1 is switched, or it would be lost in
    // /dev/null.
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (saved_ < 0 || null < 0) throw std::runtime_error("cannot redirect stdout");
    dup2(null, STDOUT_FILENO);
    close(null);
}

SilencedStdout::~SilencedStdout() {
    // What was buffered while silenced is flushed into /dev/null first; after the switch it would
    // appear on the real output.
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

TestVolume make_test_volume(const Options& o) {
    const std::size_t plane = std::size_t{o.nx} * o.ny;
    const std::size_t slices = std::size_t{o.nz} * o.ndwi;
    TestVolume v{std::vector<double>(plane * slices), std::vector<double>(plane * slices)};
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    // A xorshift step, then the top 53 bits over 2^53 give [0, 1), shifted to [-0.5, 0.5). The
    // state must start nonzero, since shifts and xors keep zero at zero.
    const auto noise = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    };
    const double pi = std::acos(-1.0);
    for (std::size_t s = 0; s < slices; ++s) {
        // The ellipses shrink and drift a little from slice to slice.
        const double grow = 1.0 - 0.3 * static_cast<double>(s % 17) / 17.0;
        const double drift = 0.02 * static_cast<double>(s % 5);
        for (std::size_t y = 0; y < o.ny; ++y)
            for (std::size_t x = 0; x < o.nx; ++x) {
                const double u = (static_cast<double>(y) + 0.5) / o.ny - 0.5 - drift;
                const double w = (static_cast<double>(x) + 0.5) / o.nx - 0.5;
                // In fractions of the field, the half-axes are 0.4 in y and 0.3 in x when grow is
                // 1. The inner circle, of radius 0.1, lies within the ellipse, so m is 0.25, 1.25
                // or 1.75 before noise.
                const double outer = (u * u) / (0.16 * grow * grow) + (w * w) / (0.09 * grow * grow);
                const double inner = ((u - 0.05) * (u - 0.05) + (w + 0.08) * (w + 0.08)) / (0.01 * grow * grow);
                double m = 0.25 + (outer <= 1.0 ? 1.0 : 0.0) + (inner <= 1.0 ? 0.5 : 0.0);
                m += 0.02 * noise();
                const std::size_t n = s * plane + y * o.nx + x;
                v.magnitude[n] = m;
                v.phase[n] = 0.9 * pi * std::sin(2.0 * pi * (0.7 * u + 0.4 * w) + 0.1 * static_cast<double>(s));
            }
    }
    return v;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    // For 1, 2, 3, 10 mid is 2, and the result is 0.5 * (2 + 3) = 2.5.
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

}  // namespace quorvel::bench
