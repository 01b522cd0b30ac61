#pragma once
// The memory a camera's host buffers may take.
#include <cstdint>

// The bytes one camera's host buffers may take: the grabber's ring, and the buffers an image input
// keeps for the images that come while an earlier one waits. A recording keeps more.
constexpr uint64_t khwHostBufferBudget(bool recording)
{
    return recording ? uint64_t(40) << 20 : uint64_t(10) << 20;
}
