#pragma once
// A sampled function y = f(x): sorted (x, y) samples answered by linear interpolation between
// neighbours and linear extrapolation along the end segments.

#include <iterator>
#include <map>

template <class T>
class KmValueTable
{
public:
    KmValueTable() = default;
    virtual ~KmValueTable() = default;

    // 0.0 without samples, the y of a single sample, else the interpolation described above.
    virtual double value(T x)
    {
        if (samples.empty())
            return 0.0;
        if (samples.size() == 1)
            return samples.begin()->second;
        auto upper = samples.lower_bound(x);
        if (upper == samples.begin())
            ++upper;
        else if (upper == samples.end())
            --upper;
        auto lower = std::prev(upper);
        const double x0 = lower->first, y0 = lower->second, x1 = upper->first, y1 = upper->second;
        return y1 + (y0 - y1) * ((double(x) - x1) / (x0 - x1));
    }

    // Recomputes what a derived class derives from the samples; nothing here.
    virtual void update() {}

    // Set at construction; derived classes recompute in update when it is set, and clear it.
    bool dirty = true;
    // Filled and changed by the users directly.
    std::map<T, T> samples;
};
