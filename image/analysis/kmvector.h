#pragma once
// A column of n elements: an n x 1 KmMatrix.

#include "image/analysis/kmmatrix.h"

template <class T>
class KmVector : public KmMatrix<T>
{
public:
    // n elements, not initialised.
    explicit KmVector(uint32_t n) : KmMatrix<T>(n, 1) {}

    uint32_t size() const { return this->getRows(); }
    T& operator[](uint32_t i) { return this->data()[i]; }
    const T& operator[](uint32_t i) const { return this->data()[i]; }
};
