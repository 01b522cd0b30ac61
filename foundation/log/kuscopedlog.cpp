/*
 * Writes an opening "++" line when constructed and a closing "--" line when destroyed, through its
 * own copy of the stream.
 */
#include "foundation/log/kuscopedlog.h"

#include <utility>

KuScopedLog::KuScopedLog(const KuLogStream& stream, std::string name)
    : m_stream(stream), m_name(std::move(name))
{
    m_stream << "++ " << m_name << KuLogStream::endLine;
}

KuScopedLog::~KuScopedLog()
{
    try {
        m_stream << "-- " << m_name << KuLogStream::endLine;
    } catch (...) {
        // a listener's exception cannot leave a destructor
    }
}
