#pragma once
// KhwMemFileHandle: an open file of a memory file system, with a position that never passes the
// end. Reads fetch through the file's cache; writes change the cache only. Closing a handle that
// changed its file flushes the outermost file system and waits for it; a failure is logged and
// noted on that file system (KhwMemFileSystem::checkUnreportedFlushes), never thrown.
// A file whose changes cannot reach the memory any more (a failed write of another file read the
// memory again and detached it, or its own changes went into a commit that failed) refuses
// further writes, and its close notes the loss as a failed flush: never a success for data that
// the memory does not hold.

#include "foundation/files/kubasefilehandle.h"
#include "hardware/khwmemfileimpl.h"

#include <cstdint>
#include <memory>
#include <string>

class KhwMemFileHandle : public KuBaseFileHandle
{
public:
    // access: 0 read, 1 write, 2 read and write.
    KhwMemFileHandle(const KhwMemFile& file, uint32_t access);
    ~KhwMemFileHandle() override;

    // Access 1 throws KxFileError "KhwMemFileHandle::read not allowed".
    KuDataBuffer<unsigned char> read(uint32_t count) override;
    // Grows the file as needed. Access 0 throws KxFileError "KhwMemFileHandle::write not allowed",
    // a scanned directory "KhwMemFileHandle::write called on directory"; other failures arrive as
    // KxFileError "KhwMemFileHandle::write failed (<text>)", a file that is no longer on the
    // memory among them.
    uint32_t write(const KuDataBuffer<unsigned char>& buffer) override;
    uint64_t tell() override;
    // Clamped to [0, size].
    uint64_t seek(int64_t offset, uint32_t origin) override;
    bool eof() override;
    // Resizes the file to the position.
    bool truncate() override;
    bool setEof() { return truncate(); }

    KhwMemFile& getFile() { return m_file; }
    bool isModified() const { return m_modified; }

private:
    void clampPosition();
    // Kept by the outermost file system of the file when the handle opened.
    void noteFailure(const std::string& text) noexcept;

    KhwMemFile m_file;
    std::shared_ptr<std::string> m_failureNote;
    uint32_t m_access;
    uint32_t m_position = 0;
    bool m_modified;
};
