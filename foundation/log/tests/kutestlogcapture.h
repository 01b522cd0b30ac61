#pragma once
// Collects the lines of levels D to A that reach the process-wide log while it lives.

#include "foundation/log/kulog.h"
#include "foundation/log/tests/logcapture.h"

#include <mutex>
#include <string>
#include <vector>

class KuTestLogCapture
{
public:
    KuTestLogCapture()
    {
        // The log drops every line until its one init, shared by every test of the executable.
        zeltest::globalTestLogPath();
        KuLog::instance().addListener(m_handle, &KuTestLogCapture::listen, 1, this);
    }
    KuTestLogCapture(const KuTestLogCapture&) = delete;
    KuTestLogCapture& operator=(const KuTestLogCapture&) = delete;

    // Level letter, " ", text.
    std::vector<std::string> lines;

private:
    static void listen(const KuLogRecordHeader* record, void* self)
    {
        if (record->level < 1 || record->level > 5)
            return;
        static const char letters[] = "DIWEA";
        static_cast<KuTestLogCapture*>(self)->lines.push_back(std::string(1, letters[record->level - 1]) + " " +
                                                               record->text);
    }

    KuLogListenerHandle m_handle;
};
