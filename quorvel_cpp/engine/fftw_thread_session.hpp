// FftwThreadSession: FFTW's thread support, set up for one run and torn down on every way out.
#pragma once

#include <fftw3.h>

namespace quorvel {

class FftwThreadSession {
public:
    FftwThreadSession() {
        fftw_init_threads();
        fftw_make_planner_thread_safe();
    }
    ~FftwThreadSession() { fftw_cleanup_threads(); }
    FftwThreadSession(const FftwThreadSession&) = delete;
    FftwThreadSession& operator=(const FftwThreadSession&) = delete;
};

}  // namespace quorvel
