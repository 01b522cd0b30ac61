/*
 * Registers a KuLog listener on construction, with the capture object as its context, and appends
 * the text of each record passed to it to `lines`. contains() matches whole lines and
 * countContaining() matches substrings.
 */
#pragma once
// Collects the log lines of a test (level I and above) while it lives.

#include "foundation/log/kulog.h"
#include "foundation/log/tests/logcapture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace grbtest {

class LogCapture
{
public:
    explicit LogCapture(int32_t level = 2)
    {
        zeltest::globalTestLogPath();
        KuLog::instance().addListener(m_handle, &LogCapture::listen, level, this);
    }
    bool contains(const std::string& text) const
    {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    size_t countContaining(const std::string& part) const
    {
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    std::vector<std::string> lines;

private:
    static void listen(const KuLogRecordHeader* record, void* self)
    {
        // A record with no text is stored as an empty line, so every record delivered adds one
        // entry.
        static_cast<LogCapture*>(self)->lines.push_back(record->text ? record->text : "");
    }
    KuLogListenerHandle m_handle;
};

} // namespace grbtest
