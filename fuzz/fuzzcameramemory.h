#pragma once
// A camera memory file system in a growable host buffer, mounted once per process at the path
// given by the first call, for fuzzers that read camera files as the cameras do; and the check
// that ends a run as a finding.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"

#include <cstdlib>
#include <string>

inline void fuzzMountCameraMemory(const std::string& mount)
{
    static KuDataBuffer<unsigned char>* buffer = new KuDataBuffer<unsigned char>(0u);
    static KhwDataBufferMemory* memory = new KhwDataBufferMemory(*buffer);
    static KhwMemFileSystem* fileSystem = [&] {
        auto* fs = new KhwMemFileSystem(*memory);
        fs->format();
        KuVirtualFileSystem::mount(mount, fs);
        return fs;
    }();
    (void)fileSystem;
}

inline void fuzzRequire(bool condition)
{
    if (!condition)
        std::abort();
}
