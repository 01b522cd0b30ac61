#pragma once
// A block of pixels of a known format that a screen back end owns and lends out as a KipImage view,
// so that the image converter writes straight into it. lock and unlock come in pairs.

#include "image/kipimage.h"
#include "image/kipimageformat.h"

class Kg2dSurface
{
public:
    explicit Kg2dSurface(const KipImageFormat& format);
    Kg2dSurface(const Kg2dSurface&) = delete;
    Kg2dSurface& operator=(const Kg2dSurface&) = delete;
    // Releases the back end's pixel object.
    virtual ~Kg2dSurface();

    // A view on the pixels with the surface's format and the back end's row pitch, sharing the
    // memory (never a copy); sets the locked state. Failures throw KxG2dSurface.
    virtual KipImage lock() = 0;
    // Ends the access; a view taken by lock must not be used afterwards.
    virtual void unlock() = 0;

    const KipImageFormat& getcrFormat() const { return m_format; }
    bool isLocked() const { return m_locked; }

protected:
    void setLocked(bool locked) { m_locked = locked; }

private:
    KipImageFormat m_format;
    bool m_locked = false;
};

// Unlocks the surface when it leaves scope, on every path (a throwing converter included), so
// that the next frame can lock it again.
class Kg2dSurfaceLock
{
public:
    // Locks the surface; the view is available through image().
    explicit Kg2dSurfaceLock(Kg2dSurface& surface) : m_surface(surface), m_image(surface.lock()) {}
    ~Kg2dSurfaceLock();
    Kg2dSurfaceLock(const Kg2dSurfaceLock&) = delete;
    Kg2dSurfaceLock& operator=(const Kg2dSurfaceLock&) = delete;

    KipImage& image() { return m_image; }

private:
    Kg2dSurface& m_surface;
    KipImage m_image;
};
