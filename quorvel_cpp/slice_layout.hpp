// Volume sets cut into slice sets and joined back (Reshape), and row-pointer arrays (Matrix, FreeMatrix).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Copies one slice between a volume set and a slice buffer; with pfdimf false the slice is stored transposed.
template <typename T>
void copy_slice(T* volume, T* slice, std::uint32_t nx, std::uint32_t ny, std::size_t slice_index, bool pfdimf,
                bool toSlices) {
    const std::size_t nxy = std::size_t{nx} * ny;
    T* plane = volume + nxy * slice_index;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t idx_volume = i + nx * j;
            const std::size_t idx_slices = pfdimf ? i + nx * j : j + ny * i;
            if (toSlices)
                slice[idx_slices] = plane[idx_volume];
            else
                plane[idx_volume] = slice[idx_slices];
        }
    }
}

template <typename T>
void Reshape(T* volume, T** slices, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz, std::uint32_t nvol,
             bool pfdimf, bool toSlices) {
    if (ny == 0 || nx == 0) return;
    for (std::size_t l = 0; l < nvol; ++l)
        for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t slice_index = k + std::size_t{nz} * l;
            copy_slice(volume, slices[slice_index], nx, ny, slice_index, pfdimf, toSlices);
        }
}

template <typename T>
void FreeMatrix(T** M, std::uint32_t nr, std::uint32_t /*nc*/) {
    for (std::size_t r = 0; r < nr; ++r) delete[] M[r];
    delete[] M;
}

// Rows are left uninitialised; on failure nothing stays allocated.
template <typename T>
T** Matrix(std::uint32_t nr, std::uint32_t nc) {
    T** M = new T*[nr];
    std::uint32_t made = 0;
    try {
        for (; made < nr; ++made) M[made] = new T[nc];
    } catch (...) {
        FreeMatrix(M, made, nc);
        throw;
    }
    return M;
}

// Owns a row-pointer array for its lifetime.
template <typename T>
class MatrixHandle {
public:
    MatrixHandle(std::uint32_t nr, std::uint32_t nc) : rows_(Matrix<T>(nr, nc)), nr_(nr), nc_(nc) {}
    ~MatrixHandle() { FreeMatrix(rows_, nr_, nc_); }
    MatrixHandle(const MatrixHandle&) = delete;
    MatrixHandle& operator=(const MatrixHandle&) = delete;

    T** get() const { return rows_; }
    T* operator[](std::size_t r) const { return rows_[r]; }

private:
    T** rows_;
    std::uint32_t nr_;
    std::uint32_t nc_;
};

}  // namespace quorvel
