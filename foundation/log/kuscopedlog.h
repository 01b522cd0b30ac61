#pragma once
// Logs "++ name" when constructed and "-- name" when destroyed, on a copy of the given stream.

#include "foundation/log/kulogstream.h"

#include <string>

class KuScopedLog
{
public:
    KuScopedLog(const KuLogStream& stream, std::string name);
    ~KuScopedLog();
    KuScopedLog(const KuScopedLog&) = delete;
    KuScopedLog& operator=(const KuScopedLog&) = delete;

private:
    KuLogStream m_stream;
    std::string m_name;
};
