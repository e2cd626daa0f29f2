// Owning handle for an array of Complex samples taken from fftw_malloc.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace quorvel {

// a*b as a buffer length; an overflow can only mean the memory is not there.
inline std::size_t checked_count(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) throw std::bad_alloc();
    return a * b;
}

inline void copy_complex(const fftw_complex* from, fftw_complex* to, std::size_t count) {
    if (count != 0) std::memcpy(to, from, count * sizeof(fftw_complex));
}

class FftwBuffer {
public:
    explicit FftwBuffer(std::size_t count) {
        if (count == 0) return;
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(fftw_complex)) throw std::bad_alloc();
        data_ = static_cast<fftw_complex*>(fftw_malloc(count * sizeof(fftw_complex)));
        if (data_ == nullptr) throw std::bad_alloc();
    }
    ~FftwBuffer() { fftw_free(data_); }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    FftwBuffer(FftwBuffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    FftwBuffer& operator=(FftwBuffer&& other) noexcept {
        std::swap(data_, other.data_);
        return *this;
    }

    fftw_complex* get() const { return data_; }

private:
    fftw_complex* data_ = nullptr;
};

}  // namespace quorvel
