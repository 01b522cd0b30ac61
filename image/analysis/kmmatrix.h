#pragma once
// Small dense row-major matrices for the numerics of the image analysis (a few dozen rows at
// most), instantiated for double and unsigned, and the cubic convolution kernel of the sub-pixel
// samplers.

#include "image/analysis/kxmaths.h"

#include <concepts>
#include <cstdint>
#include <memory>

template <class T>
class KmMatrix
{
public:
    // rows x cols elements, not initialised. Throws std::bad_alloc when the byte count does not
    // fit in memory's address range.
    KmMatrix(uint32_t rows, uint32_t cols);
    // The n x n identity.
    explicit KmMatrix(uint32_t n)
        requires std::same_as<T, double>;
    KmMatrix(const KmMatrix& other);
    KmMatrix(KmMatrix&& other) noexcept;
    KmMatrix& operator=(const KmMatrix& other);
    KmMatrix& operator=(KmMatrix&& other) noexcept;
    virtual ~KmMatrix();

    uint32_t getRows() const { return m_rows; }
    uint32_t getCols() const { return m_cols; }

    T& operator()(uint32_t r, uint32_t c) { return m_data[size_t(r) * m_cols + c]; }
    const T& operator()(uint32_t r, uint32_t c) const { return m_data[size_t(r) * m_cols + c]; }
    // rows x cols elements, row-major.
    T* data() { return m_data.get(); }
    const T* data() const { return m_data.get(); }

    void fill(T value)
        requires std::same_as<T, unsigned>;
    // Element (i, i) = value for i below min(rows, cols); the others keep their values.
    void setDiagonal(double value)
        requires std::same_as<T, double>;

    // this x other; other.rows must equal cols ("KmMatrix<T>::multiply dimensions do not match"
    // otherwise).
    KmMatrix operator*(const KmMatrix& other) const
        requires std::same_as<T, double>;
    KmMatrix transpose() const
        requires std::same_as<T, double>;

    // Inverts a square matrix in place by Gauss-Jordan elimination with full pivoting (of equal
    // magnitudes the last one in row-major order is the pivot). Singular input throws
    // KxDivisionByZero "KmMatrix<T>::invert()" (a pivot of exactly 0) or KxMaths
    // "KmMatrix<T>::invert(), l_pivotVector[k] > 0" (a column chosen twice), leaving the matrix
    // partly transformed; a matrix that is not square throws KxMaths
    // "KmMatrix<T>::invert() matrix not square" before touching it.
    void invert()
        requires std::same_as<T, double>;

private:
    uint32_t m_rows = 0;
    uint32_t m_cols = 0;
    uint32_t m_allocatedRows = 0;
    uint32_t m_allocatedCols = 0;
    std::unique_ptr<T[]> m_data;
};

// s x matrix, element by element.
KmMatrix<double> operator*(double s, const KmMatrix<double>& m);

extern template class KmMatrix<double>;
extern template class KmMatrix<unsigned>;

// The cubic convolution kernel with parameter -1: 1 - 2x^2 + |x|^3 below 1, 4 - 8|x| + 5x^2 - |x|^3
// from 1 to 2, 0 beyond and for NaN.
double cubicConvolutionWeight(double x);
