#pragma once
// A file of the native file system, on a POSIX descriptor.

#include "foundation/files/kubasefilehandle.h"

#include <string>

class KuNativeFileHandle : public KuBaseFileHandle
{
public:
    // The handle is not open until open succeeds.
    explicit KuNativeFileHandle(std::string path);
    // Closes the descriptor; a failed close is logged, never thrown.
    ~KuNativeFileHandle() override;

    // Opens the stored path with the parameters of KuBaseFileSystem::openFile; false leaves the
    // handle closed.
    bool open(uint32_t access, uint32_t creation, uint32_t hint);
    bool isOpen() const { return m_fd >= 0; }
    const std::string& getPath() const { return m_path; }
    // The descriptor, -1 when closed.
    int getDescriptor() const { return m_fd; }

    KuDataBuffer<unsigned char> read(uint32_t count) override;
    uint32_t write(const KuDataBuffer<unsigned char>& buffer) override;
    uint64_t tell() override;
    uint64_t seek(int64_t offset, uint32_t origin) override;
    bool eof() override;
    bool truncate() override;
    bool flush() override;
    void startWriteBack() override;

private:
    int m_fd = -1;
    std::string m_path;
};
