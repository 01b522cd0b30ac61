#pragma once
// The process-wide log for tests: initialised once per test process (a file at level 1 in a
// temporary folder; no console, no message box), and a listener that collects the lines of a level.

#include "foundation/log/kulog.h"
#include "platform/tests/testsupport.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zeltest {

// Every test that needs the process-wide log initialised goes through here, so that the tests of
// one executable can run in one process.
inline const std::string& globalTestLogPath()
{
    static TempDir dir;
    static const std::string path = dir / "global.log";
    static std::once_flag once;
    std::call_once(once, [] { KuLog::instance().init(path, 1, 6, 6, false, "Test", ""); });
    return path;
}

class LogCapture
{
public:
    explicit LogCapture(int32_t level)
    {
        globalTestLogPath();
        KuLog::instance().addListener(m_handle, &LogCapture::listen, level, this);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // The lines so far that hold `part`.
    size_t countContaining(const std::string& part) const
    {
        std::lock_guard lock(m_mutex);
        return size_t(std::count_if(m_lines.begin(), m_lines.end(),
                                    [&](const std::string& l) { return l.find(part) != std::string::npos; }));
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
