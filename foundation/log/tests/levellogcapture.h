#pragma once
// Collects the log lines of level W (or the level given) and above while it exists, with their
// level and module. The log is the process-wide test log (initialised once per process, shared with
// every other capture of the test program).

#include "foundation/log/kulog.h"
#include "foundation/log/tests/logcapture.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

class LevelLogCapture
{
public:
    explicit LevelLogCapture(int32_t level = KULOG_WARNING)
    {
        zeltest::globalTestLogPath();
        KuLog::instance().addListener(m_handle, &LevelLogCapture::listen, level, this);
    }
    ~LevelLogCapture() { KuLog::removeListener(m_handle); }

    // The first captured line that contains the text, or "".
    std::string find(const std::string& text) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::find_if(m_lines.begin(), m_lines.end(),
                                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
        return it == m_lines.end() ? std::string() : *it;
    }
    // How many captured lines contain the text.
    size_t count(const std::string& text) const
    {
        std::lock_guard lock(m_mutex);
        return size_t(std::count_if(m_lines.begin(), m_lines.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    int levelOf(const std::string& text) const
    {
        std::lock_guard lock(m_mutex);
        for (size_t i = 0; i < m_lines.size(); ++i)
            if (m_lines[i].find(text) != std::string::npos)
                return m_levels[i];
        return 0;
    }

    std::string moduleOf(const std::string& text) const
    {
        std::lock_guard lock(m_mutex);
        for (size_t i = 0; i < m_lines.size(); ++i)
            if (m_lines[i].find(text) != std::string::npos)
                return m_modules[i];
        return "";
    }

private:
    static void listen(const KuLogRecordHeader* record, void* user)
    {
        auto* self = static_cast<LevelLogCapture*>(user);
        std::lock_guard lock(self->m_mutex);
        self->m_lines.emplace_back(record->text ? record->text : "");
        self->m_levels.push_back(record->level);
        self->m_modules.emplace_back(record->module ? record->module : "");
    }

    KuLogListenerHandle m_handle;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<int> m_levels;
    std::vector<std::string> m_modules;
};
