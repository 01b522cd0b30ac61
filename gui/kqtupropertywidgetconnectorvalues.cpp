// The connector's value conversions: slider steps of float properties, decimals of float steps and
// integer vectors of sizes, points and rectangles.

#include "gui/kqtupropertywidgetconnector.h"

#include "foundation/properties/kubaseproperty.h"
#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "foundation/core/kutruncate.h"

#include <array>
#include <cmath>

double KqtuPropertyWidgetConnector::sliderPositionToValue(int f_position) const
{
    if (!m_reference.isValid() || m_reference.getType() != KuBaseProperty::PROPERTY_TYPE_FLOAT)
        return 0.0;
    // Position p maps to min + p * |step|: min -1, step 0.5 and position 4 give 1.0. Properties
    // that are not floats give 0.
    return double(m_reference.getMin<float>()) + double(f_position) * std::fabs(double(m_reference.getStep<float>()));
}

int KqtuPropertyWidgetConnector::valueToSliderPosition(float f_value) const
{
    if (!m_reference.isValid() || m_reference.getType() != KuBaseProperty::PROPERTY_TYPE_FLOAT)
        return 0;
    const double step = std::fabs(double(m_reference.getStep<float>()));
    if (step == 0)
        return 0;
    // This is the inverse, rounded: value 1.0 with min -1 and step 0.5 gives 2 / 0.5 + 0.5 = 4.5,
    // so position 4. A zero step gives 0.
    return kuTruncI32((double(f_value) - double(m_reference.getMin<float>())) / step + 0.5);
}

int kqtuStepDecimals(float f_step)
{
    const double step = std::fabs(double(f_step));
    if (step == 0)
        return 0;
    // The constant is single precision: 0.999999f is 0.99999899...
    const int decimals = kuTruncI32(double(0.999999f) - std::log10(step));
    // Steps of 1 or more give 0 decimals: step 10 gives about -0.000001, which is clamped to 0.
    return decimals > 0 ? decimals : 0;
}

int kqtuSpinDecimals(float f_step)
{
    const double step = std::fabs(double(f_step));
    if (!std::isfinite(step))
        return 0;
    // Only the fractional part counts, so 2.25 gives 0.25, printed as "0.25", which is 2 decimals.
    // The 'g' format keeps at most 6 significant digits, and infinite or NaN steps give 0.
    const double fraction = step - std::floor(step);
    if (fraction == 0)
        return 0;
    // "0.25" has 2 decimals: the text's length less "0.".
    const int decimals = int(QString::number(fraction, 'g', 6).size()) - 2;
    return decimals > 0 ? decimals : 0;
}

QVector<int> kqtuVariantToVector(const KuVariant& fcr_value)
{
    // Size and point give two elements, and the rectangle gives x, y, width and height; any other
    // type gives an empty vector.
    if (fcr_value.isType<KuSize<int>>()) {
        const KuSize<int>& size = fcr_value.getcr<KuSize<int>>();
        return {size.width(), size.height()};
    }
    if (fcr_value.isType<KuPoint<int>>()) {
        const KuPoint<int>& point = fcr_value.getcr<KuPoint<int>>();
        return {point.x(), point.y()};
    }
    if (fcr_value.isType<KuRect<int>>()) {
        const KuRect<int>& rect = fcr_value.getcr<KuRect<int>>();
        return {rect.x(), rect.y(), rect.width(), rect.height()};
    }
    if (fcr_value.isType<std::array<int, 2>>()) {
        const std::array<int, 2>& array = fcr_value.getcr<std::array<int, 2>>();
        return {array[0], array[1]};
    }
    if (fcr_value.isType<std::array<int, 4>>()) {
        const std::array<int, 4>& array = fcr_value.getcr<std::array<int, 4>>();
        return {array[0], array[1], array[2], array[3]};
    }
    return {};
}

KuVariant kqtuVectorToVariant(const QVector<int>& fcr_vector, const KuVariantTypes::TypeId& fcr_type)
{
    // The vector's length and the target type must both match; any other pair, such as three
    // elements or a size type with four, gives an empty KuVariant.
    if (fcr_vector.size() == 2) {
        if (fcr_type == KuVariantTypes::typeIdOf<std::array<int, 2>>())
            return KuVariant(std::array<int, 2>{fcr_vector[0], fcr_vector[1]});
        if (fcr_type == KuVariantTypes::typeIdOf<KuSize<int>>())
            return KuVariant(KuSize<int>(fcr_vector[0], fcr_vector[1]));
        if (fcr_type == KuVariantTypes::typeIdOf<KuPoint<int>>())
            return KuVariant(KuPoint<int>(fcr_vector[0], fcr_vector[1]));
    } else if (fcr_vector.size() == 4) {
        if (fcr_type == KuVariantTypes::typeIdOf<std::array<int, 4>>())
            return KuVariant(std::array<int, 4>{fcr_vector[0], fcr_vector[1], fcr_vector[2], fcr_vector[3]});
        if (fcr_type == KuVariantTypes::typeIdOf<KuRect<int>>())
            return KuVariant(KuRect<int>(fcr_vector[0], fcr_vector[1], fcr_vector[2], fcr_vector[3]));
    }
    return KuVariant();
}
