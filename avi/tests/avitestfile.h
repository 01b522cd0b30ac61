#pragma once
// Test helpers: a RIFF walker over a file's bytes, and a small recorder that drives the chunk
// tree in the order a recording does (first write at the first frame, frames appended, a part
// rewritten when it closes, the first part rewritten at the end).

#include "avi/kmmavifilechunk.h"
#include "avi/kmmavifilejunkchunk.h"
#include "avi/kmmavifilemovilistchunk.h"
#include "avi/kmmavifileoldindexchunk.h"
#include "avi/kmmavifileriffchunk.h"
#include "avi/kmmavifilestandardindexchunk.h"
#include "avi/kmmavifilesuperindexchunk.h"
#include "foundation/files/kubasefilesystem.h"
#include "foundation/files/kufile.h"
#include "foundation/files/tests/kutempdir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace avitest {

using Bytes = std::vector<uint8_t>;

inline uint16_t u16(const Bytes& f, uint64_t at)
{
    if (at + 2 > f.size())
        throw std::out_of_range("u16 beyond the file");
    return uint16_t(f[at] | f[at + 1] << 8);
}
inline uint32_t u32(const Bytes& f, uint64_t at)
{
    if (at + 4 > f.size())
        throw std::out_of_range("u32 beyond the file");
    return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
}
inline uint64_t u64(const Bytes& f, uint64_t at)
{
    return uint64_t(u32(f, at)) | uint64_t(u32(f, at + 4)) << 32;
}
inline std::string fourcc(const Bytes& f, uint64_t at)
{
    if (at + 4 > f.size())
        throw std::out_of_range("FourCC beyond the file");
    return std::string(reinterpret_cast<const char*>(f.data() + at), 4);
}

struct Chunk
{
    std::string id;
    std::string type; // list type of 'RIFF' and 'LIST'
    uint64_t pos = 0; // header position
    uint32_t size = 0;
    bool padded = false; // a zero byte precedes the header
    std::vector<Chunk> children;

    uint64_t content() const { return pos + 8; }
    uint64_t end() const { return pos + 8 + size; }
    // The only child with that id (and list type); throws when there is none or several.
    const Chunk& child(const std::string& childId, const std::string& listType = "") const
    {
        const Chunk* found = nullptr;
        for (const Chunk& c : children)
            if (c.id == childId && (listType.empty() || c.type == listType)) {
                if (found)
                    throw std::runtime_error("several " + childId + " " + listType);
                found = &c;
            }
        if (!found)
            throw std::runtime_error("no " + childId + " " + listType + " in " + id + " " + type);
        return *found;
    }
};

// The chunks that fill [begin, end) exactly: a header at an odd position is preceded by a zero
// byte. Throws on any inconsistency.
inline std::vector<Chunk> walk(const Bytes& f, uint64_t begin, uint64_t end)
{
    std::vector<Chunk> chunks;
    uint64_t pos = begin;
    while (pos < end) {
        Chunk c;
        if (pos & 1) {
            if (f.at(pos) != 0)
                throw std::runtime_error("non-zero pad byte at " + std::to_string(pos));
            ++pos;
            c.padded = true;
        }
        if (pos + 8 > end)
            throw std::runtime_error("chunk header crosses its parent's end at " + std::to_string(pos));
        c.id = fourcc(f, pos);
        c.pos = pos;
        c.size = u32(f, pos + 4);
        if (c.end() > end)
            throw std::runtime_error("chunk " + c.id + " at " + std::to_string(pos) +
                                     " crosses its parent's end");
        if (c.id == "RIFF" || c.id == "LIST") {
            c.type = fourcc(f, pos + 8);
            c.children = walk(f, pos + 12, c.end());
        }
        pos = c.end();
        chunks.push_back(std::move(c));
    }
    return chunks;
}

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The content byte i of frame n.
inline uint8_t frameByte(uint32_t n, uint32_t i)
{
    return uint8_t(n * 7 + i * 13 + 1);
}

// Drives the chunk tree like a recording: the first part's tree is written at the first frame,
// frames are appended, a part is rewritten when it closes, the first part again at the end.
class Recorder
{
public:
    static constexpr uint32_t kFrameId = kmmFourCC("00db");

    Recorder(const std::string& path, uint32_t strfSize)
        : Recorder(path, std::vector<unsigned char>(strfSize, 0x5A))
    {
    }
    Recorder(const std::string& path, std::vector<unsigned char> strf)
        : m_file(path, KuBaseFileSystem::ACCESS_READ_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                 KuBaseFileSystem::HINT_SEQUENTIAL),
          m_strf(std::move(strf))
    {
        kmmavi::putU32(m_strh.data(), kmmFourCC("vids"));
        kmmavi::putU32(m_strh.data() + 4, kmmFourCC("DIB "));
        kmmavi::putU32(m_avih.data() + 12, 0x10);
        kmmavi::putU32(m_avih.data() + 24, 1);
    }

    // Appends a frame of size bytes (see frameByte); every other frame goes through the
    // zero-copy overload.
    void addFrame(uint32_t size, bool keyFrame = true)
    {
        if (!m_first)
            startFirstPart();
        std::vector<uint8_t> content(size);
        for (uint32_t i = 0; i < size; ++i)
            content[i] = frameByte(m_totalFrames, i);
        uint64_t header;
        if (m_totalFrames % 2)
            header = m_movi->addChunk(kFrameId, m_file, KuDataBuffer<unsigned char>(size, content.data()));
        else
            header = m_movi->addChunk(kFrameId, m_file, content.data(), size);
        m_idx1->addEntry(kFrameId, keyFrame ? KmmAviFileOldIndexChunk::kFlagKeyFrame : 0, header, size);
        m_ix00->addEntry(header + 8, size, keyFrame);
        frameHeaders.push_back(header);
        frameSizes.push_back(size);
        ++m_totalFrames;
        ++m_partFrames;
    }

    // Closes the current part and starts an 'AVIX' part at the end of the file.
    void split()
    {
        closePart();
        const uint64_t start = m_file.getLength();
        m_later = std::make_unique<KmmAviFileRiffChunk>(kmmFourCC("AVIX"), start);
        m_current = m_later.get();
        m_movi = m_current->addChild(std::make_unique<KmmAviFileMoviListChunk>());
        m_current->write(m_file);
        attachIndexes(start);
    }

    // Closes the last part and rewrites the first part's headers in place.
    void finish()
    {
        closePart();
        lengthBeforeHeaderRewrite = m_file.getLength();
        kmmavi::putU32(m_avih.data() + 16, m_firstPartFrames);
        kmmavi::putU32(m_strh.data() + 32, m_totalFrames);
        kmmavi::putU32(m_dmlh.data(), m_totalFrames);
        m_first->write(m_file);
        m_file.close();
    }

    KmmAviFileJUNKChunk* junk() const { return m_junk; }
    KmmAviFileMoviListChunk* firstMovi() const { return m_firstMovi; }
    KuFile& file() { return m_file; }
    // Header contents that the chunks point at; changes appear at the next write.
    std::array<unsigned char, 56>& avih() { return m_avih; }
    std::array<unsigned char, 56>& strh() { return m_strh; }

    std::vector<uint64_t> frameHeaders;
    std::vector<uint32_t> frameSizes;
    uint64_t lengthBeforeHeaderRewrite = 0;

private:
    void startFirstPart()
    {
        m_first = std::make_unique<KmmAviFileRiffChunk>(kmmFourCC("AVI "), 0);
        auto* hdrl = m_first->addChild(KmmAviFileChunk::createList(kmmFourCC("hdrl")));
        auto* avih = hdrl->addChild(std::make_unique<KmmAviFileChunk>(kmmFourCC("avih")));
        avih->setData(m_avih.data(), uint32_t(m_avih.size()), false);
        auto* strl = hdrl->addChild(KmmAviFileChunk::createList(kmmFourCC("strl")));
        auto* strh = strl->addChild(std::make_unique<KmmAviFileChunk>(kmmFourCC("strh")));
        strh->setData(m_strh.data(), uint32_t(m_strh.size()), false);
        auto* strf = strl->addChild(std::make_unique<KmmAviFileChunk>(kmmFourCC("strf")));
        strf->setData(m_strf.data(), uint32_t(m_strf.size()), true);
        m_indx = strl->addChild(std::make_unique<KmmAviFileSuperIndexChunk>(kFrameId));
        auto* odml = hdrl->addChild(KmmAviFileChunk::createList(kmmFourCC("odml")));
        auto* dmlh = odml->addChild(std::make_unique<KmmAviFileChunk>(kmmFourCC("dmlh")));
        dmlh->setData(m_dmlh.data(), uint32_t(m_dmlh.size()), false);
        m_junk = m_first->addChild(std::make_unique<KmmAviFileJUNKChunk>());
        m_movi = m_firstMovi = m_first->addChild(std::make_unique<KmmAviFileMoviListChunk>());
        m_current = m_first.get();
        m_first->write(m_file);
        attachIndexes(0);
    }

    void attachIndexes(uint64_t partStart)
    {
        m_idx1 = m_current->addChild(std::make_unique<KmmAviFileOldIndexChunk>(m_movi->getFilePos() + 8));
        m_ix00 = m_movi->addChild(std::make_unique<KmmAviFileStandardIndexChunk>(kFrameId, partStart));
    }

    void closePart()
    {
        m_current->write(m_file);
        m_ix00->addToSuperIndex(*m_indx);
        if (m_current == m_first.get())
            m_firstPartFrames = m_partFrames;
        m_later.reset();
        m_partFrames = 0;
    }

    KuFile m_file;
    std::array<unsigned char, 56> m_avih{};
    std::array<unsigned char, 56> m_strh{};
    std::array<unsigned char, 248> m_dmlh{};
    std::vector<unsigned char> m_strf;
    std::unique_ptr<KmmAviFileRiffChunk> m_first;
    std::unique_ptr<KmmAviFileRiffChunk> m_later;
    KmmAviFileRiffChunk* m_current = nullptr;
    KmmAviFileMoviListChunk* m_movi = nullptr;
    KmmAviFileMoviListChunk* m_firstMovi = nullptr;
    KmmAviFileJUNKChunk* m_junk = nullptr;
    KmmAviFileOldIndexChunk* m_idx1 = nullptr;
    KmmAviFileStandardIndexChunk* m_ix00 = nullptr;
    KmmAviFileSuperIndexChunk* m_indx = nullptr;
    uint32_t m_totalFrames = 0;
    uint32_t m_partFrames = 0;
    uint32_t m_firstPartFrames = 0;
};

} // namespace avitest
