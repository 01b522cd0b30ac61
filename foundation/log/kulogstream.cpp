#include "foundation/log/kulogstream.h"

#include "foundation/log/kulog.h"
#include "foundation/core/kusystem.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <string>
#include <utility>

namespace {

// The line a thread is building. Per thread, so that an exception thrown between the first
// insertion and endLine leaves nothing locked and no other thread waits for it.
struct LineState
{
    std::ostringstream stream; // format flags persist from line to line
    KuLogRecordHeader header;
    bool lineStart = true;
    bool wanted = false; // some sink takes the line's level
};

// Trivially destructible, so that static destructors running after the thread's own teardown (the
// main thread at exit) still find their state. Worker threads free it through the key destructor;
// the main thread's state lives until the process ends.
thread_local constinit LineState* t_line = nullptr;

void releaseLineState(void* state)
{
    std::unique_ptr<LineState> owned(static_cast<LineState*>(state));
    t_line = nullptr;
}

pthread_key_t lineStateKey()
{
    static const pthread_key_t key = [] {
        pthread_key_t k{};
        pthread_key_create(&k, &releaseLineState);
        return k;
    }();
    return key;
}

LineState& lineState()
{
    if (!t_line) {
        auto state = std::make_unique<LineState>();
        pthread_setspecific(lineStateKey(), state.get());
        t_line = state.release();
    }
    return *t_line;
}

} // namespace

KuLogStream KuLogStream::channel(uint32_t channel) const
{
    const bool disabled =
        m_level == KULOG_OFF || (m_level == KULOG_DEBUG && !KuLog::isDebugChannelEnabled(channel));
    return KuLogStream(m_level, channel, disabled);
}

void KuLogStream::beginLine() const
{
    if (m_disabled)
        return;
    LineState& line = lineState();
    if (!line.lineStart)
        return;
    line.lineStart = false;
    KuLog* log = KuLog::get(); // the log is created by its first use
    line.wanted = log && log->wantsLevel(m_level);
    if (!line.wanted) {
        line.stream.setstate(std::ios_base::badbit);
        return;
    }
    KuLogRecordHeader& header = line.header;
    header.level = m_level;
    header.channel = m_channel;
    header.threadId = kuCurrentThreadId();
    const std::time_t now = std::time(nullptr);
    if (!localtime_r(&now, &header.time))
        header.time = std::tm{};
    header.module = "";
    header.text = "";
}

std::ostream& KuLogStream::lineStream() const
{
    beginLine();
    return lineState().stream;
}

std::ostream* KuLogStream::valueStream() const
{
    beginLine();
    LineState& line = lineState();
    return line.wanted ? &line.stream : nullptr;
}

const KuLogStream& KuLogStream::endLine(const KuLogStream& stream)
{
    if (stream.m_disabled)
        return stream;
    stream.beginLine();
    LineState& line = lineState();
    line.lineStart = true;
    if (!line.wanted) {
        line.stream.clear(); // nothing was written into the failed stream
        return stream;
    }
    KuLogRecordHeader header = line.header;
    std::string text = std::move(line.stream).str();
    line.stream.clear();
    if (KuLog* log = KuLog::get()) {
        header.text = text.c_str();
        log->dispatchOwnRecord(header);
    }
    // Give the storage back for the thread's next line (a listener may have logged meanwhile).
    if (line.lineStart) {
        text.clear();
        line.stream.str(std::move(text));
    }
    return stream;
}

void KuLogStream::printLine(const char* format, va_list args) const
{
    beginLine();
    LineState& line = lineState();
    if (line.wanted) {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        text[sizeof text - 1] = '\0';
        line.stream << text;
    }
    endLine(*this);
}

void KuLogStream::printf(const char* format, ...) const
{
    if (m_disabled)
        return;
    va_list args;
    va_start(args, format);
    try {
        printLine(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void KuLogStream::printf(uint32_t channel, const char* format, ...) const
{
    const KuLogStream bound = this->channel(channel);
    if (bound.m_disabled)
        return;
    va_list args;
    va_start(args, format);
    try {
        bound.printLine(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

const KuLogStream& KuLogStream::operator<<(const char* text) const
{
    if (!m_disabled) {
        if (std::ostream* os = valueStream())
            *os << (text ? text : "(null)");
    }
    return *this;
}

const KuLogStream& KuLogStream::operator<<(Manipulator manipulator) const
{
    if (m_disabled)
        return *this;
    beginLine();
    return manipulator(*this);
}

const KuLogStream& KuLogStream::operator<<(std::ostream& (*manipulator)(std::ostream&)) const
{
    if (!m_disabled)
        lineStream() << manipulator;
    return *this;
}

const KuLogStream& KuLogStream::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) const
{
    if (!m_disabled)
        lineStream() << manipulator;
    return *this;
}

const KuLogStream&
KuLogStream::operator<<(std::basic_ios<char>& (*manipulator)(std::basic_ios<char>&)) const
{
    if (!m_disabled)
        lineStream() << manipulator;
    return *this;
}
