/*
 * Implements the storage, copies, products, transpose and in-place inversion of KmMatrix, the
 * scalar product, and the cubic convolution weight. Each matrix owns one row-major block of rows x
 * cols elements obtained through allocate. Copies allocate a new block, and moves hand the block
 * over and leave the source 0 x 0 and empty.
 */
#include "image/analysis/kmmatrix.h"

#include "image/analysis/kmvector.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

namespace {

// rows x cols elements of T, or std::bad_alloc when the byte count overflows.
template <class T>
std::unique_ptr<T[]> allocate(uint32_t rows, uint32_t cols)
{
    // Both multiplications are overflow-checked, so a huge rows x cols throws std::bad_alloc
    // instead of allocating a wrapped-around smaller block.
    size_t count = 0, bytes = 0;
    if (__builtin_mul_overflow(size_t(rows), size_t(cols), &count) ||
        __builtin_mul_overflow(count, sizeof(T), &bytes))
        throw std::bad_alloc();
    // new T[count] leaves double and unsigned elements uninitialised.
    return std::unique_ptr<T[]>(new T[count]);
}

} // namespace

template <class T>
KmMatrix<T>::KmMatrix(uint32_t rows, uint32_t cols)
    : m_rows(rows), m_cols(cols), m_allocatedRows(rows), m_allocatedCols(cols), m_data(allocate<T>(rows, cols))
{
}

template <class T>
KmMatrix<T>::KmMatrix(uint32_t n)
    requires std::same_as<T, double>
    : KmMatrix(n, n)
{
    // The delegated constructor leaves the block uninitialised, so every element is zeroed before
    // the diagonal is set.
    std::fill(m_data.get(), m_data.get() + size_t(n) * n, T(0));
    for (uint32_t i = 0; i < n; ++i)
        (*this)(i, i) = T(1);
}

template <class T>
KmMatrix<T>::KmMatrix(const KmMatrix& other) : KmMatrix(other.m_rows, other.m_cols)
{
    std::copy(other.m_data.get(), other.m_data.get() + size_t(m_rows) * m_cols, m_data.get());
}

template <class T>
KmMatrix<T>::KmMatrix(KmMatrix&& other) noexcept
    : m_rows(std::exchange(other.m_rows, 0)), m_cols(std::exchange(other.m_cols, 0)),
      m_allocatedRows(std::exchange(other.m_allocatedRows, 0)),
      m_allocatedCols(std::exchange(other.m_allocatedCols, 0)), m_data(std::move(other.m_data))
{
}

template <class T>
KmMatrix<T>& KmMatrix<T>::operator=(const KmMatrix& other)
{
    // Copying into a temporary and move-assigning it leaves *this unchanged if the allocation
    // throws.
    if (this != &other)
        *this = KmMatrix(other);
    return *this;
}

template <class T>
KmMatrix<T>& KmMatrix<T>::operator=(KmMatrix&& other) noexcept
{
    m_rows = std::exchange(other.m_rows, 0);
    m_cols = std::exchange(other.m_cols, 0);
    m_allocatedRows = std::exchange(other.m_allocatedRows, 0);
    m_allocatedCols = std::exchange(other.m_allocatedCols, 0);
    m_data = std::move(other.m_data);
    return *this;
}

template <class T>
KmMatrix<T>::~KmMatrix() = default;

template <class T>
void KmMatrix<T>::fill(T value)
    requires std::same_as<T, unsigned>
{
    std::fill(m_data.get(), m_data.get() + size_t(m_rows) * m_cols, value);
}

template <class T>
void KmMatrix<T>::setDiagonal(double value)
    requires std::same_as<T, double>
{
    const uint32_t n = std::min(m_rows, m_cols);
    for (uint32_t i = 0; i < n; ++i)
        (*this)(i, i) = value;
}

template <class T>
KmMatrix<T> KmMatrix<T>::operator*(const KmMatrix& other) const
    requires std::same_as<T, double>
{
    if (other.m_rows != m_cols)
        throw KxMaths("KmMatrix<T>::multiply dimensions do not match");
    KmMatrix result(m_rows, other.m_cols);
    // column by column; each element accumulates from 0.0 in increasing k
    for (uint32_t j = 0; j < other.m_cols; ++j)
        for (uint32_t i = 0; i < m_rows; ++i) {
            // Row i of this matrix is contiguous, so it is read through a plain pointer, while
            // other is read down a column.
            const T* a = m_data.get() + size_t(i) * m_cols;
            T sum = T(0);
            for (uint32_t k = 0; k < m_cols; ++k)
                sum += a[k] * other(k, j);
            result(i, j) = sum;
        }
    return result;
}

template <class T>
KmMatrix<T> KmMatrix<T>::transpose() const
    requires std::same_as<T, double>
{
    KmMatrix result(m_cols, m_rows);
    for (uint32_t r = 0; r < m_rows; ++r)
        for (uint32_t c = 0; c < m_cols; ++c)
            result(c, r) = (*this)(r, c);
    return result;
}

template <class T>
void KmMatrix<T>::invert()
    requires std::same_as<T, double>
{
    if (m_rows != m_cols)
        throw KxMaths("KmMatrix<T>::invert() matrix not square");
    const uint32_t n = m_rows;
    // A column's counter starts at ~0u and wraps to 0 when the column becomes a pivot; a second
    // choice would make it 1.
    constexpr unsigned kUnused = ~0u;
    KmVector<unsigned> columnIndex(n);
    KmVector<unsigned> rowIndex(n);
    KmVector<unsigned> pivotUse(n);
    pivotUse.fill(kUnused);
    KmMatrix& a = *this;

    uint32_t pivotRow = 0, pivotCol = 0;
    for (uint32_t i = 0; i < n; ++i) {
        double big = 0.0;
        for (uint32_t j = 0; j < n; ++j) {
            // Rows whose index has already served as a pivot column are skipped.
            if (pivotUse[j] == 0)
                continue;
            for (uint32_t k = 0; k < n; ++k) {
                if (pivotUse[k] == kUnused) {
                    if (std::fabs(a(j, k)) >= big) {
                        big = std::fabs(a(j, k));
                        pivotRow = j;
                        pivotCol = k;
                    }
                } else if (pivotUse[k] != 0) {
                    throw KxMaths("KmMatrix<T>::invert(), l_pivotVector[k] > 0");
                }
            }
        }
        ++pivotUse[pivotCol];
        // Swapping the pivot row onto row pivotCol puts the pivot on the diagonal. The recorded
        // pair is used to undo the implied column permutation at the end.
        if (pivotRow != pivotCol)
            for (uint32_t c = 0; c < n; ++c)
                std::swap(a(pivotRow, c), a(pivotCol, c));
        rowIndex[i] = pivotRow;
        columnIndex[i] = pivotCol;
        if (a(pivotCol, pivotCol) == 0.0)
            throw KxDivisionByZero("KmMatrix<T>::invert()");
        const double inv = 1.0 / a(pivotCol, pivotCol);
        // Setting the pivot to 1 before scaling leaves inv in its place, so the inverse replaces
        // the matrix without a separate identity.
        a(pivotCol, pivotCol) = 1.0;
        for (uint32_t c = 0; c < n; ++c)
            a(pivotCol, c) *= inv;
        for (uint32_t r = 0; r < n; ++r) {
            if (r == pivotCol)
                continue;
            const double d = a(r, pivotCol);
            // With this entry zeroed first, the subtraction writes -inv x d into it, which is the
            // inverse's entry for that column.
            a(r, pivotCol) = 0.0;
            for (uint32_t c = 0; c < n; ++c)
                a(r, c) -= a(pivotCol, c) * d;
        }
    }
    // Column swaps in the reverse order of the row swaps restore the ordering of the inverse; l--
    // > 0 lets the unsigned counter reach 0.
    for (uint32_t l = n; l-- > 0;)
        if (rowIndex[l] != columnIndex[l])
            for (uint32_t r = 0; r < n; ++r)
                std::swap(a(r, rowIndex[l]), a(r, columnIndex[l]));
}

KmMatrix<double> operator*(double s, const KmMatrix<double>& m)
{
    KmMatrix<double> result(m);
    double* p = result.data();
    for (size_t i = 0, n = size_t(m.getRows()) * m.getCols(); i < n; ++i)
        p[i] *= s;
    return result;
}

template class KmMatrix<double>;
// clang 14 compiles the double-only members here too, constraints notwithstanding: their bodies are
// therefore written in T and call no other constrained member.
template class KmMatrix<unsigned>;

double cubicConvolutionWeight(double x)
{
    const double a = std::fabs(x);
    // x x x equals a x a, so both pieces depend only on |x|. x = 0.5 gives 0.625, x = 1.5 gives 4
    // - 12 + 11.25 - 3.375 = -0.125, and both pieces give 0 at |x| = 1.
    if (a < 1.0)
        return 1.0 - 2.0 * x * x + a * a * a;
    if (a < 2.0)
        return 4.0 - 8.0 * a + 5.0 * x * x - a * a * a;
    return 0.0;
}
