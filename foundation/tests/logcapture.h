#pragma once
// Collects the lines the process-wide log sends to listeners of a level, for tests.

#include "foundation/kulog.h"

#include <mutex>
#include <string>
#include <vector>

namespace zeltest {

class LogCapture
{
public:
    explicit LogCapture(int32_t level)
    {
        // The process-wide log delivers lines only once initialised; no file, console or box.
        static std::once_flag once;
        std::call_once(once, [] { KuLog::instance().init("", 6, 6, 6, false, "", ""); });
        KuLog::instance().addListener(m_handle, &LogCapture::listen, level, this);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    static void listen(const KuLogRecordHeader* record, void* self)
    {
        auto* capture = static_cast<LogCapture*>(self);
        if (record->level > 5)
            return;   // flush records and raw lines
        std::lock_guard lock(capture->m_mutex);
        capture->m_lines.push_back(std::string(1, "?DIWEA"[record->level]) + " " + record->text);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    KuLogListenerHandle m_handle;
};

} // namespace zeltest
