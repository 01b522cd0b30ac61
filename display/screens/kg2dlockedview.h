#pragma once
// The KipImage view a surface's lock hands out over pixel memory its library lends while the
// surface is locked (DirectDraw's Lock, SDL_LockSurface). Writes through the view reach that
// memory; nothing is copied. The view is built again only when the memory, pitch or format
// changes, so that a frame allocates nothing. Views must not outlive the object that made them.

#include "foundation/memory/kubaseallocator.h"
#include "image/kipimage.h"

#include <cstdint>

class Kg2dLockedView
{
public:
    Kg2dLockedView() = default;
    Kg2dLockedView(const Kg2dLockedView&) = delete;
    Kg2dLockedView& operator=(const Kg2dLockedView&) = delete;
    ~Kg2dLockedView();

    // A view of the format with the pitch over `bytes` bytes from `pixels`; they must hold the
    // format's rows.
    const KipImage& view(const KipImageFormat& format, uint32_t pitch, uint8_t* pixels, uint32_t bytes);

private:
    // Storage of the view's data buffer: hands out the lent memory once per view built and frees
    // nothing. Any other request (a copy that asks the view's allocator) gets none.
    class Lender : public KuBaseAllocator
    {
    public:
        void* allocate(uint32_t size) override;
        void deallocate(void* ptr, uint32_t size) override;
        bool setParentAllocator(KuBaseAllocator* parent) override;

        uint8_t* next = nullptr;
        uint32_t size = 0;
    };

    Lender m_lender; // outlives m_view
    KipImage m_view;
    uint8_t* m_pixels = nullptr;
    uint32_t m_bytes = 0;
};
