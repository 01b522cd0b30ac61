#include "image/analysis/kipcornerdetectorbase.h"

#include <cmath>

KipCornerDetectorBase::~KipCornerDetectorBase() = default;

void KipCornerDetectorBase::setImage(const KipImage& image)
{
    m_image = image;
}

void KipCornerDetectorBase::detect(const KipImage& image)
{
    setImage(image);
    detect();
}

void KipCornerDetectorBase::removeCloseCorners(double distance)
{
    // A corner erased while i is processed always lies after i: one before i that was closer
    // than distance would have erased corner i on its own turn.
    for (size_t i = 0; i < m_corners.size(); ++i) {
        const KipPoint2d p = m_corners[i];
        for (size_t j = 0; j < m_corners.size();) {
            const double dx = m_corners[j].x - p.x;
            const double dy = m_corners[j].y - p.y;
            if (j != i && std::sqrt(dx * dx + dy * dy) < distance)
                m_corners.erase(m_corners.begin() + std::ptrdiff_t(j));
            else
                ++j;
        }
    }
}
