#include "display/screens/kg2dlibraryprobe.h"

#include "foundation/log/kulog.h"
#include "foundation/log/kulogstream.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace {

// The loader's reason for the last failed dlopen.
std::string loaderError()
{
    const char* error = dlerror();
    return error ? error : "unknown loader error";
}

// reason: why nothing was loaded. A file that is found but fails to load (a missing dependency,
// a wrong architecture) says more than the search that follows it, so its reason is kept.
void* openLibrary(const std::string& fileName, std::string& reason)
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
                const std::string error = loaderError();
                if (reason.empty() && access(candidate.c_str(), F_OK) == 0)
                    reason = error;
            }
            if (end == std::string_view::npos)
                break;
            folders.remove_prefix(end + 1);
        }
    }
    // A name with a slash would be taken as a path relative to the working folder: only bare names
    // go to the system loader's search.
    if (fileName.find('/') != std::string::npos) {
        if (reason.empty())
            reason = "not found in the folders of ZELBART_LIBRARY_PATH";
        return nullptr;
    }
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const std::string error = loaderError();
        if (reason.empty())
            reason = error;
    }
    return handle;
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
    std::string reason;
    void* handle = openLibrary(m_fileName, reason);
    if (!handle) {
        reportUnavailable(reason);
        return false;
    }
    std::vector<void*> entryPoints;
    entryPoints.reserve(m_entryPointNames.size());
    for (const std::string& name : m_entryPointNames) {
        void* address = dlsym(handle, name.c_str());
        if (!address) {
            reportUnavailable("no entry point " + name + " (" + loaderError() + ")");
            dlclose(handle);
            return false;
        }
        entryPoints.push_back(address);
    }
    m_entryPoints = std::move(entryPoints);
    m_handle = handle;
    return true;
}

void Kg2dLibraryProbe::reportUnavailable(const std::string& reason)
{
    if (m_reported)
        return;
    m_reported = true;
    kuLogW << "Kg2dLibraryProbe " << m_fileName << " unavailable: " << reason << KuLogStream::endLine;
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
