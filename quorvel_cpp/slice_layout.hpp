// Slices cut from a volume set and joined back, and row-pointer arrays (Matrix, FreeMatrix).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Position of column i, row j inside a slice: the volume's order, or transposed (y fastest) when pfdimf is false.
inline std::size_t slice_position(std::size_t i, std::size_t j, std::uint32_t nx, std::uint32_t ny, bool pfdimf) {
    return pfdimf ? i + nx * j : j + ny * i;
}

// Copies slice slice_index (k + nz·l) of a volume set of nx·ny planes into its own buffer.
template <typename T>
void cut_slice(const T* volume, T* slice, std::uint32_t nx, std::uint32_t ny, std::size_t slice_index, bool pfdimf) {
    const T* plane = volume + std::size_t{nx} * ny * slice_index;
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) slice[slice_position(i, j, nx, ny, pfdimf)] = plane[i + nx * j];
}

// The inverse of cut_slice: writes a slice buffer back into its place in the volume set.
template <typename T>
void join_slice(T* volume, const T* slice, std::uint32_t nx, std::uint32_t ny, std::size_t slice_index, bool pfdimf) {
    T* plane = volume + std::size_t{nx} * ny * slice_index;
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) plane[i + nx * j] = slice[slice_position(i, j, nx, ny, pfdimf)];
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

    T* operator[](std::size_t r) const { return rows_[r]; }

private:
    T** rows_;
    std::uint32_t nr_;
    std::uint32_t nc_;
};

}  // namespace quorvel
