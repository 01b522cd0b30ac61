#pragma once
// One chunk of an AVI (RIFF) file and the tree below it.
//
// Bytes of a chunk: [one zero byte when the header would start at an odd position] FourCC id,
// u32 size (little-endian), then size bytes of content: data, children, trailing zero padding.
// The leading pad byte is counted in the parent's size only. A list ('RIFF', 'LIST') carries its
// list type FourCC as data. The tree is laid out (sizes and pads computed from a position) and
// then written; a tree written once can be laid out and written again over the same bytes.

#include "foundation/memory/kudatabuffer.h"

#include <cstdint>
#include <memory>
#include <vector>

class KuFile;

// A FourCC as the u32 whose little-endian bytes are the four characters in file order.
constexpr uint32_t kmmFourCC(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 |
           uint32_t(uint8_t(code[2])) << 16 | uint32_t(uint8_t(code[3])) << 24;
}

class KmmAviFileChunk
{
public:
    explicit KmmAviFileChunk(uint32_t id);
    KmmAviFileChunk(const KmmAviFileChunk&) = delete;
    KmmAviFileChunk& operator=(const KmmAviFileChunk&) = delete;
    // Deletes the subtree.
    virtual ~KmmAviFileChunk();

    // A 'LIST' chunk of the list type.
    static std::unique_ptr<KmmAviFileChunk> createList(uint32_t listType);

    // Results of the last layout: leading pad + 8 + data + children + trailing padding.
    virtual uint32_t getTotalSize() const;
    virtual uint32_t getChildrenSize() const;
    // Lays the tree out from position 0 and writes it at the file's current position.
    virtual void write(KuFile& file);
    // Writes the tree as last laid out.
    virtual void writeAll(KuFile& file);
    // Lays the tree out with the chunk at position (where its pad byte or header goes); returns
    // the total size.
    virtual uint32_t layout(uint64_t position);
    // Sets the leading pad; returns the bytes before the content (8 + pad).
    virtual uint32_t layoutHeader(uint64_t position);
    virtual uint32_t getDataSize() const;
    // Lays the children out one after the other from position; returns their total size.
    virtual uint32_t layoutChildren(uint64_t position);
    // The pad byte, then id and size; records the header position in m_filePos.
    virtual void writeHeader(KuFile& file);
    virtual void writeData(KuFile& file);
    virtual void writeChildren(KuFile& file);
    virtual void writePadding(KuFile& file);

    // Sets the content once. owns: the chunk keeps a copy of its own; otherwise it points at the
    // caller's bytes, which must outlive the chunk (headers whose values change before a rewrite).
    // A second call throws KmmAviException "KmmAviFileChunk: Data member not zero".
    void setData(const void* data, uint32_t size, bool owns);
    // Appends a child and returns it; the chunk owns it.
    template <typename T>
    T* addChild(std::unique_ptr<T> child)
    {
        T* raw = child.get();
        m_children.push_back(std::move(child));
        return raw;
    }
    // Writes size bytes through a buffer of their own; a failing file throws KmmAviException
    // "write to file stream failed. (Disk might be full)".
    static void writeBytes(KuFile& file, const void* data, uint32_t size);
    // The same for a buffer that is written as it is.
    static void writeBytes(KuFile& file, const KuDataBuffer<unsigned char>& buffer);

    uint32_t getId() const { return m_id; }
    uint32_t getLeadingPad() const { return m_leadingPad; }
    uint64_t getFilePos() const { return m_filePos; }
    const std::vector<std::unique_ptr<KmmAviFileChunk>>& getChildren() const { return m_children; }

protected:
    // The u32 written as the size field: total size less the header and the leading pad.
    uint32_t getSizeField() const;
    // Writes count zero bytes.
    static void writeZeros(KuFile& file, uint64_t count);
    // total = leadingPad + 8 + getDataSize() + children + trailing, checked against 32 bits.
    uint32_t checkedTotal() const;

    uint32_t m_id;
    uint32_t m_dataSize = 0;
    const unsigned char* m_data = nullptr;
    bool m_ownsData = false;
    std::vector<std::unique_ptr<KmmAviFileChunk>> m_children;
    uint32_t m_childrenSize = 0;
    uint32_t m_leadingPad = 0;
    uint64_t m_filePos = 0;
    uint32_t m_trailingPadding = 0;

private:
    std::vector<unsigned char> m_ownedData;
};

// Little-endian field writers for byte layouts built in memory.
namespace kmmavi {
inline void putU16(unsigned char* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void putU32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void putU64(unsigned char* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
} // namespace kmmavi
