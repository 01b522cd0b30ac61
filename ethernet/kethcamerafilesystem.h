#pragma once
// The camera server's file system over the control pipe, mounted under the camera's device name.
// Every operation is one request; open files keep their position and the largest known length
// locally. Requests (u32 words little-endian, paths as characters without terminator; positions
// and counts on the wire are 32 bits, larger ones are refused before anything is sent):
//   FILE_OPEN {access, creation, hint, path} -> {handle (0: failed), position, length}
//   FILE_READ {handle, position, count} -> the bytes; FILE_WRITE {handle, position, count, bytes}
//   -> {count written}; FILE_SET_LENGTH {handle, position, position}; FILE_CLOSE {handle};
//   FILE_REMOVE, DIRECTORY_CREATE {path}; DIRECTORY_GET {path} -> 72-byte entries {flags (bit 0:
//   directory), size, 64-byte name}; DIRECTORY_BYTES_FREE {path} -> {low, high}.
// Strict requests leave an error answer to the pipe's error policy; lenient ones turn code 3 into
// false. Destroying the file system invalidates its open handles: they fail with "device removed".

#include "ethernet/kethcontrolpipe.h"
#include "foundation/files/kubasefilesystem.h"

#include <cstdint>
#include <set>
#include <string>

class KethCameraFileHandle;

class KethCameraFileSystem : public KuBaseFileSystem
{
public:
    static constexpr uint32_t DIR_ENTRY_SIZE = 72;
    static constexpr uint32_t DIR_NAME_SIZE = 64;

    explicit KethCameraFileSystem(KethControlPipe* pipe);
    ~KethCameraFileSystem() override;

    uint32_t getType() override { return TYPE_ETHERNET_CAMERA; }
    std::unique_ptr<KuBaseFileHandle> openFile(const std::string& path, uint32_t access, uint32_t creation,
                                               uint32_t hint) override;
    // Entries whose names are empty, unterminated, "..", or hold '/' or '\' are skipped (W line).
    bool listDirectory(std::vector<KuDirEntry>& entries, const std::string& path,
                       const std::string& displayPath) override;
    bool makeDirectory(const std::string& path) override;
    bool remove(const std::string& path) override;
    uint64_t getBytesFree(const std::string& path) override;
    bool isDirectory() override { return true; }

    KethControlPipe& getrPipe() const { return *m_pipe; }
    size_t getOpenHandleCount() const { return m_open.size(); }

private:
    friend class KethCameraFileHandle;
    // A lenient request answered by CMD_NOTIFY_ERROR: 0 true, 3 false, others to the pipe's policy.
    bool lenientResult(const KethCamProtocol::CmdFrame& answer, const char* operation);

    KethControlPipe* m_pipe;
    std::set<KethCameraFileHandle*> m_open;
};

class KethCameraFileHandle : public KuBaseFileHandle
{
public:
    KethCameraFileHandle(KethCameraFileSystem* fileSystem, uint32_t remoteHandle, int64_t length, int64_t position);
    // Closes the remote file (not awaited) while the handle is valid.
    ~KethCameraFileHandle() override;

    KuDataBuffer<unsigned char> read(uint32_t count) override;
    uint32_t write(const KuDataBuffer<unsigned char>& buffer) override;
    uint64_t tell() override { return uint64_t(m_position); }
    // Beyond the known length the file is extended (FILE_SET_LENGTH, not awaited).
    uint64_t seek(int64_t offset, uint32_t origin) override;
    bool eof() override { return m_position == m_length; }
    bool truncate() override;

    uint32_t getRemoteHandle() const { return m_remote; }
    int64_t getLength() const { return m_length; }
    // The file system is gone: every operation but tell and eof fails from now on.
    void invalidate() { m_remote = 0; }

private:
    void checkValid(const char* operation) const;
    // Refuses a position or end that does not fit the 32-bit wire fields.
    static void checkWireRange(int64_t end, const char* operation);

    KethCameraFileSystem* m_fileSystem;
    uint32_t m_remote;
    int64_t m_length;
    int64_t m_position;
};
