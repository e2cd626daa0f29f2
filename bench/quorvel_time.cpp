// Times run_unring on a chosen worker count for each requested partial-Fourier fraction, with and without
// phase, and the transform floor alongside on the same workers: each round runs the floor once, then every
// configuration, so that load from elsewhere falls on both alike. Prints one tab-separated line per run:
// kind, pfv, phase, run, seconds (kind "floor" leaves pfv and phase as "-").
#include "bench_support.hpp"
#include "floor.hpp"
#include "unring_request.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <vector>

namespace {

using namespace quorvel::bench;

double time_unring(const Options& o, const TestVolume& input, double pfv, bool phase_flag,
                   std::vector<double>& volume, std::vector<double>& phase, std::vector<double>& volumeout,
                   std::vector<double>& phaseout) {
    // The call converts its inputs in place: every run starts from the same samples.
    std::copy(input.magnitude.begin(), input.magnitude.end(), volume.begin());
    if (phase_flag) std::copy(input.phase.begin(), input.phase.end(), phase.begin());
    const quorvel::UnringRequest request =
        quorvel::make_unring_request(volume.data(), phase.data(), {o.ndwi, o.nz, o.ny, o.nx}, o.minW, o.maxW, o.nsh,
                                     pfv, o.pfdimf, phase_flag);

    const SilencedStdout silenced;
    const auto start = std::chrono::steady_clock::now();
    quorvel::run_unring(request, volumeout.data(), phase_flag ? phaseout.data() : nullptr, o.workers);
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv, "quorvel_time");
    try {
        const TestVolume input = make_test_volume(o);
        const std::size_t nelem = input.magnitude.size();
        std::vector<double> volume(nelem), volumeout(nelem);
        const bool any_phase = std::find(o.phases.begin(), o.phases.end(), true) != o.phases.end();
        std::vector<double> phase(any_phase ? nelem : 0), phaseout(any_phase ? nelem : 0);
        // The floor's plans are those of a full-Fourier call; the codes differ only in extra plans it never runs.
        const FloorRequest floor{o.nx, o.ny, o.nz, o.ndwi, o.minW, o.maxW, o.nsh, 0, o.pfdimf};

        std::cout << "# shape " << o.ndwi << "," << o.nz << "," << o.ny << "," << o.nx << " workers " << o.workers
                  << " nsh " << o.nsh << " minW " << o.minW << " maxW " << o.maxW << " pfdimf " << o.pfdimf
                  << std::endl;
        for (std::uint32_t run = 0; run < o.runs; ++run) {
            const auto start = std::chrono::steady_clock::now();
            run_floor(floor, o.workers);
            std::cout << "floor\t-\t-\t" << run << "\t" << seconds_since(start) << std::endl;
            for (const double pfv : o.pfvs)
                for (const bool phase_flag : o.phases) {
                    const double t = time_unring(o, input, pfv, phase_flag, volume, phase, volumeout, phaseout);
                    std::cout << "unring\t" << pfv << "\t" << phase_flag << "\t" << run << "\t" << t << std::endl;
                }
        }
    } catch (const std::exception& e) {
        std::cerr << "quorvel_time: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
