/*
 * Defines the base surface and the scoped lock. The lock's destructor logs a failing unlock as a
 * warning instead of letting the exception escape a destructor.
 */
#include "display/screens/kg2dsurface.h"

#include "foundation/log/kulogstream.h"

#include <exception>

Kg2dSurface::Kg2dSurface(const KipImageFormat& format) : m_format(format) {}

Kg2dSurface::~Kg2dSurface() = default;

Kg2dSurfaceLock::~Kg2dSurfaceLock()
{
    try {
        m_surface.unlock();
    } catch (const std::exception& e) {
        kuLogW << "Kg2dSurface::unlock failed: " << e.what() << KuLogStream::endLine;
    }
}
