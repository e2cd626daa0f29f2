// Times the transform floor alone: one line per run, then the median.
#include "bench_support.hpp"
#include "floor.hpp"
#include "unring_request.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

int main(int argc, char** argv) {
    using namespace quorvel::bench;
    const Options o = parse_options(argc, argv, "quorvel_floor");
    try {
        for (const double pfv : o.pfvs) {
            const int pfo = quorvel::select_pfo(pfv);
            // A negative code ends the program with status 1 through the catch below; lines
            // already printed for earlier fractions stand.
            if (pfo < 0) throw std::invalid_argument("unsupported partial-Fourier fraction");
            const FloorRequest request{o.nx, o.ny, o.nz, o.ndwi, o.minW, o.maxW, o.nsh, pfo, o.pfdimf};
            std::vector<double> times;
            for (std::uint32_t run = 0; run < o.runs; ++run) {
                const auto start = std::chrono::steady_clock::now();
                // The timed span covers the whole call, so thread start-up, plan making and the
                // workers' scratch buffers count as well as the transforms.
                run_floor(request, o.workers);
                times.push_back(seconds_since(start));
                // Printed after the clock was read, so the flush by endl adds nothing to this
                // run's time.
                std::cout << "floor\t" << pfv << "\t" << run << "\t" << times.back() << std::endl;
            }
            std::cout << "median\t" << pfv << "\t" << median(times) << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "quorvel_floor: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
