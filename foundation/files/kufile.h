#pragma once
// A file opened through the virtual file system, or adopted from an open handle. Owns its handle.

#include "foundation/files/kubasefilehandle.h"

#include <memory>
#include <string>

class KuFile
{
public:
    KuFile();
    // Adopts an open handle; the path stays empty.
    explicit KuFile(std::unique_ptr<KuBaseFileHandle> handle);
    // Opens the virtual path; throws KxFileError when that fails.
    KuFile(const std::string& path, uint32_t access, uint32_t creation, uint32_t hint);
    KuFile(const KuFile&) = delete;
    KuFile& operator=(const KuFile&) = delete;
    virtual ~KuFile();

    // Closes an open file first. False (and an empty path) when the file cannot be opened.
    bool open(const std::string& path, uint32_t access, uint32_t creation, uint32_t hint);
    void close();
    bool isOpen() const { return m_handle != nullptr; }
    // The path the file was opened with; empty when closed or adopted.
    const std::string& getPath() const { return m_path; }

    // A closed file reads no data and stands at position 0; writing to it throws KxFileError.
    KuDataBuffer<unsigned char> read(uint32_t count);
    uint32_t write(const KuDataBuffer<unsigned char>& buffer);
    uint64_t tell();
    uint64_t seek(int64_t offset, uint32_t origin);
    // Pushes the written data to the storage device; false when closed or when that fails.
    bool flush();
    // Starts pushing the written data to the storage device without waiting (advice only).
    void startWriteBack();
    // The end position; the current position is kept.
    uint64_t getLength();

private:
    std::unique_ptr<KuBaseFileHandle> m_handle;
    std::string m_path;
};
