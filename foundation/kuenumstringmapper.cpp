/*
 * Hands out the process-wide mutex: it is created on the first call, and once its holder has been
 * destroyed during exit the function returns null, so late callers can tell.
 */
#include "foundation/kuenumstringmapper.h"

namespace {

// Constant initialisation makes the flag valid even for calls made after the holder's destructor
// has run.
bool g_mutexDestroyed = false; // constant-initialised

struct MutexHolder
{
    ~MutexHolder() { g_mutexDestroyed = true; }
    KuSafeGlobalEnumStringMapperMutex_type mutex;
};

} // namespace

KuSafeGlobalEnumStringMapperMutex_type* kuEnumStringMapperMutex()
{
    if (g_mutexDestroyed)
        return nullptr;
    static MutexHolder holder;
    return &holder.mutex;
}
