#pragma once
// Singular value decomposition A = U diag(w) V^T of a dense m x n matrix (Golub-Reinsch:
// Householder bidiagonalisation, then implicit-shift QR sweeps), and the thresholded
// pseudo-inverse built from it.

#include "image/analysis/kmmatrix.h"
#include "image/analysis/kmvector.h"

class KmSingularValueDecomposition
{
public:
    // Copies a; U is m x n, V n x n, w and the null vector n long. Threshold 1e-8.
    explicit KmSingularValueDecomposition(const KmMatrix<double>& a);

    // Computes U, w and V. The singular values are non-negative and left in the order the sweeps
    // produce them; the null vector is the column of V of the first smallest value. Any failure
    // (no convergence within 30 sweeps for a value, or any exception) throws KxSingularValueDec
    // and leaves the decomposition unusable.
    void decompose();

    // Reorders w descending (equal values keep their order), moving the columns of U and V along.
    // KxSingularValueDec before a successful decompose.
    void sortDescending();

    // V D U^T (n x m), D(i, i) = 1 / w[i] for w[i] > threshold, else 0; sorts descending first.
    // KxSingularValueDec before a successful decompose.
    KmMatrix<double> pseudoInverse(double threshold);
    KmMatrix<double> pseudoInverse() { return pseudoInverse(m_threshold); }

    bool isDecomposed() const { return m_decomposed; }
    double getSmallestValue() const { return m_smallestValue; }
    const KmMatrix<double>& getU() const { return m_u; }
    const KmMatrix<double>& getV() const { return m_v; }
    const KmVector<double>& getW() const { return m_w; }
    const KmVector<double>& getNullVector() const { return m_nullVector; }

    // sqrt(a^2 + b^2) without overflow or destructive underflow of the squares.
    static double pythag(double a, double b);

private:
    void kernel();

    bool m_decomposed = false;
    double m_smallestValue = 0.0;
    KmMatrix<double> m_input;
    KmMatrix<double> m_u;
    KmMatrix<double> m_v;
    KmVector<double> m_w;
    KmVector<double> m_nullVector;
    double m_threshold = 1e-8;
};
