#pragma once
// Reads a fuzzer's input as a sequence of small fields; past the end every field reads 0.

#include <cstddef>
#include <cstdint>

class FuzzInput
{
public:
    FuzzInput(const uint8_t* data, size_t size) : m_p(data), m_end(data + size) {}

    uint8_t byte() { return m_p < m_end ? *m_p++ : 0; }
    uint16_t word() { return uint16_t(byte() | byte() << 8); }
    uint32_t dword() { return uint32_t(word()) | uint32_t(word()) << 16; }
    // A value in [0, n), n > 0.
    uint32_t below(uint32_t n) { return (n <= 256 ? byte() : n <= 65536 ? word() : dword()) % n; }

    const uint8_t* rest() const { return m_p; }
    size_t left() const { return size_t(m_end - m_p); }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};
