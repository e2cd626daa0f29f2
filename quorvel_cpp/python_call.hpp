// PythonCall: a correction run from Python, alone in the process and stopped when a signal handler raises.
#pragma once

#include "engine/worker_group.hpp"

#include <pybind11/pybind11.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel {

class PythonCall {
public:
    // Signal handlers run Python code in the middle of a call, and may start a correction themselves or let
    // another thread start one; FFTW's process-wide set-up and clean-up must never overlap a run, so such a
    // call is refused. The mark lives in the interpreter's own dict, which both compiled modules see.
    explicit PythonCall(const char* name) {
        PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
        if (state == nullptr) throw std::bad_alloc();
        state_ = pybind11::reinterpret_borrow<pybind11::dict>(state);
        if (state_.contains(kMark))
            throw std::runtime_error(std::string(name) +
                                     " cannot run while another correction of this process is running (called "
                                     "from a signal handler, or from a thread that ran during one)");
        state_[kMark] = true;
    }
    ~PythonCall() {
        if (PyDict_DelItemString(state_.ptr(), kMark) != 0) PyErr_Clear();
    }
    PythonCall(const PythonCall&) = delete;
    PythonCall& operator=(const PythonCall&) = delete;

    // Runs correct(check), where check runs Python's signal handlers. When one raises, correct stops its
    // workers and throws Interrupted once everything of its run is released; the handler's exception is then
    // raised in its place.
    template <typename Correct>
    void run(Correct&& correct) {
        std::optional<pybind11::error_already_set> raised;
        const InterruptCheck check = [&raised] {
            if (PyErr_CheckSignals() == 0) return false;
            raised.emplace();  // takes the exception, so no Python error is pending while the run winds down
            return true;
        };
        try {
            correct(check);
        } catch (const Interrupted&) {
            throw *raised;
        }
    }

private:
    static constexpr const char* kMark = "quorvel.correction_running";
    pybind11::dict state_;
};

}  // namespace quorvel
