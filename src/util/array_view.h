// Small non-owning views over the caller's flat arrays: a column-major
// matrix with operator()(row, col) and a random-index helper that turns one
// host uniform into an index with the library's own arithmetic.
#ifndef THORNBECK_ARRAY_VIEW_H
#define THORNBECK_ARRAY_VIEW_H

#include <cstddef>
#include <cstring>
#include <span>

namespace thornbeck {

// Column-major matrix view: element (row, col) lies at row + col * rows.
template <typename T>
class MatrixView {
public:
    MatrixView(T *data, int rows, int cols) : data_(data), rows_(rows), cols_(cols) {}

    T &operator()(int row, int col) const {
        return data_[static_cast<std::ptrdiff_t>(row) +
                     static_cast<std::ptrdiff_t>(col) * rows_];
    }
    // Pointer to the first element of column col (contiguous, `rows` long).
    T *column(int col) const { return data_ + static_cast<std::ptrdiff_t>(col) * rows_; }
    T *data() const { return data_; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }

private:
    T *data_;
    int rows_;
    int cols_;
};

// trunc(u * m) with the product taken in double: the one rule by which every
// draw of the library becomes an index in 0 .. m-1.
inline int indexFromUniform(double u, int m) {
    return static_cast<int>(u * static_cast<double>(m));
}

// Sets entries 0 .. count-1 to zero (nothing for count <= 0).
template <typename T>
void clearArray(T *a, long count) {
    if (count > 0) std::memset(a, 0, sizeof(T) * static_cast<std::size_t>(count));
}

// Span over n entries of a caller array (n may be zero).
template <typename T>
std::span<T> spanOf(T *data, int n) {
    return std::span<T>(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace thornbeck

#endif
