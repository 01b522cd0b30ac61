/*
 * Builds a KipImage over borrowed memory: its buffer gets an allocator that returns that memory
 * once. The view is kept until the pixels, byte count, pitch or format change.
 */
#include "display/screens/kg2dlockedview.h"

Kg2dLockedView::~Kg2dLockedView() = default;

void* Kg2dLockedView::Lender::allocate(uint32_t requested)
{
    // Only the first request after view() arms next succeeds, and only if it fits the lent size;
    // next is then cleared, so any later request gets null.
    if (!next || requested > size)
        return nullptr;
    void* memory = next;
    next = nullptr;
    return memory;
}

void Kg2dLockedView::Lender::deallocate(void* /*ptr*/, uint32_t /*size*/) {}

bool Kg2dLockedView::Lender::setParentAllocator(KuBaseAllocator* /*parent*/)
{
    // Refuses any parent, so requests are never passed on elsewhere.
    return false;
}

const KipImage& Kg2dLockedView::view(const KipImageFormat& format, uint32_t pitch, uint8_t* pixels, uint32_t bytes)
{
    if (pixels == m_pixels && bytes == m_bytes && pitch == m_view.getPitch() && format == m_view.getFormat())
        return m_view;
    // The lender is armed before the buffer is built, because the buffer takes its storage from
    // it.
    m_lender.next = pixels;
    m_lender.size = bytes;
    KipImage::Buffer storage(bytes, &m_lender);
    m_view = KipImage(format, pitch, storage.makeModifying());
    m_pixels = pixels;
    m_bytes = bytes;
    return m_view;
}
