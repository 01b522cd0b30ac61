#include "display/screens/kg2dlibraryprobe.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string_view>

namespace {

void* openLibrary(const std::string& fileName)
{
    if (const char* path = std::getenv("ZELBART_LIBRARY_PATH")) {
        std::string_view folders(path);
        while (!folders.empty()) {
            const size_t end = folders.find(':');
            const std::string_view folder = folders.substr(0, end);
            if (!folder.empty()) {
                std::string candidate(folder);
                candidate.append("/");
                candidate.append(fileName);
                if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL))
                    return handle;
            }
            if (end == std::string_view::npos)
                break;
            folders.remove_prefix(end + 1);
        }
    }
    // A name with a slash would be taken as a path relative to the working folder: only bare names
    // go to the system loader's search.
    if (fileName.find('/') != std::string::npos)
        return nullptr;
    return dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
}

} // namespace

Kg2dLibraryProbe::Kg2dLibraryProbe(std::string fileName, std::vector<std::string> entryPoints)
    : m_fileName(std::move(fileName)), m_entryPointNames(std::move(entryPoints))
{
}

bool Kg2dLibraryProbe::isAvailable()
{
    if (m_handle)
        return true;
    void* handle = openLibrary(m_fileName);
    if (!handle)
        return false;
    std::vector<void*> entryPoints;
    entryPoints.reserve(m_entryPointNames.size());
    for (const std::string& name : m_entryPointNames) {
        void* address = dlsym(handle, name.c_str());
        if (!address) {
            dlclose(handle);
            return false;
        }
        entryPoints.push_back(address);
    }
    m_entryPoints = std::move(entryPoints);
    m_handle = handle;
    return true;
}

void* Kg2dLibraryProbe::getEntryPoint(const std::string& name) const
{
    if (!m_handle)
        return nullptr;
    for (size_t i = 0; i < m_entryPointNames.size(); ++i) {
        if (m_entryPointNames[i] == name)
            return m_entryPoints[i];
    }
    return nullptr;
}
