// Memory file system on arbitrary bytes, once as a camera's EEPROM (root: start 12, link width 2)
// and once as a host buffer (start 0, no links, growable): scan, list, read every file down the
// directories, change one file, commit, and scan the result again. Every memory access goes
// through a memory that aborts outside its bytes; a commit that succeeded must leave a chain that
// scans intact, unless it was one of a broken host buffer with nothing changed, which writes
// nothing. Errors of the file system (KxBase) are fine; anything else is a finding.
#include "foundation/core/kxbase.h"
#include "hardware/khwbasememory.h"
#include "hardware/khwmemfilesystem.h"
#include "fuzz/fuzzinput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class GuardedMemory : public KhwBaseMemory
{
public:
    GuardedMemory(std::vector<uint8_t> bytes, bool resizable) : m_bytes(std::move(bytes)), m_resizable(resizable) {}

    using KhwBaseMemory::write;
    KhwTransfer write(const KuMemChunk& chunk) override
    {
        check(chunk.getAddress(), chunk.getLength());
        if (chunk.getLength())
            std::memcpy(m_bytes.data() + chunk.getAddress(), chunk.getConstPtr(), chunk.getLength());
        return KhwTransfer();
    }
    KhwTransfer read(KuMemChunk& chunk) override
    {
        check(chunk.getAddress(), chunk.getLength());
        if (chunk.getLength())
            chunk.setRange(0, m_bytes.data() + chunk.getAddress(), chunk.getLength());
        return KhwTransfer();
    }
    uint32_t getSize() const override { return uint32_t(m_bytes.size()); }
    bool isResizable() const override { return m_resizable; }
    void resize(uint32_t size) override
    {
        if (!m_resizable)
            return;
        if (size > (1u << 24))
            abort(); // far beyond anything the inputs hold
        m_bytes.resize(size, 0);
    }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    void check(uint32_t address, uint32_t length) const
    {
        if (uint64_t(address) + length > m_bytes.size()) {
            std::fprintf(stderr, "access of %u bytes at %u outside a memory of %zu\n", length, address, m_bytes.size());
            abort();
        }
    }

    std::vector<uint8_t> m_bytes;
    bool m_resizable;
};

void readAll(KhwMemFileSystem& fs, int depth)
{
    for (const std::string& name : fs.getFileNames()) {
        KhwMemFile file = fs.getFile(name);
        try {
            const KuMemChunk bytes = file->readChunk(0, file->getSize());
            if (bytes.getLength() != file->getSize())
                abort();
            if (depth < 4 && file->isDirectory()) {
                KhwMemFileSystem* inner = file->getDirectoryFileSystem();
                inner->scan();
                readAll(*inner, depth + 1);
            }
        } catch (const KxBase&) {
        }
    }
    std::vector<KuDirEntry> entries;
    fs.listDirectory(entries, "", "");
}

void change(KhwMemFileSystem& fs, FuzzInput& in)
{
    const std::vector<std::string> names = fs.getFileNames();
    const uint32_t what = in.below(4);
    if (what == 0 || names.empty()) {
        auto h = fs.openFile("new", KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                             KuBaseFileSystem::HINT_RANDOM);
        if (h)
            h->write(KuDataBuffer<unsigned char>(in.below(300), static_cast<unsigned char>(0x5A)));
        return;
    }
    KhwMemFile file = fs.getFile(names[in.below(uint32_t(names.size()))]);
    if (what == 1) {
        file->resize(in.below(600));
    } else if (what == 2 && file->getSize() > 0) {
        const uint32_t at = in.below(file->getSize());
        file->write(KuMemChunk(KuDataBuffer<unsigned char>(1, static_cast<unsigned char>(in.byte())), at));
    } else if (!fs.isReadOnly() && file->getName() != "FW" && file->getName() != "SIZE") {
        fs.deleteFile(file->getName());
    }
}

void run(std::vector<uint8_t> image, bool root, FuzzInput& in)
{
    GuardedMemory memory(std::move(image), !root);
    auto fs = root ? std::make_unique<KhwMemFileSystem>(memory, 12, 2) : std::make_unique<KhwMemFileSystem>(memory);
    if (root)
        fs->setRootFlags(true, in.byte() & 1);
    bool committed = false;
    std::vector<uint8_t> before;
    try {
        fs->scan();
        readAll(*fs, 0);
        change(*fs, in);
        committed = !fs->isReadOnly();
        before = memory.bytes();
        fs->flush().checkPending();
    } catch (const KxBase&) {
        committed = false;
    }
    if (!committed)
        return;
    // A broken host buffer whose files did not change commits nothing: its bytes stay as they were.
    if (fs->isBroken()) {
        if (root || memory.bytes() != before)
            abort();
        return;
    }
    // What a commit wrote is an intact chain.
    GuardedMemory again(memory.bytes(), !root);
    auto check = root ? std::make_unique<KhwMemFileSystem>(again, 12, 2) : std::make_unique<KhwMemFileSystem>(again);
    if (root)
        check->setRootFlags(true, false);
    try {
        if (!check->scan() && !(memory.bytes().empty()))
            abort();
        readAll(*check, 0);
    } catch (const KxBase&) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Byte 0 picks the kind, bytes 1..3 the choices; the rest is the memory.
    if (size < 4 || size > 65536 + 4)
        return 0;
    const bool root = data[0] & 1;
    std::vector<uint8_t> image(data + 4, data + size);
    if (root && image.size() < 16)
        return 0;
    FuzzInput choices(data + 1, 3);
    run(std::move(image), root, choices);
    return 0;
}
