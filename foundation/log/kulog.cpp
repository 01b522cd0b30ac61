#include "foundation/log/kulog.h"

#include "foundation/core/kudatetime.h"
#include "foundation/core/kusafeglobalinstance.h"
#include "foundation/core/kusystem.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sstream>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace {

// The file stream's buffer: lines reach the disk on a flush record, when it is full, with a W line
// or worse, within kFlushInterval otherwise, and at close.
constexpr std::size_t kFileBufferSize = 64 * 1024;
constexpr std::chrono::milliseconds kFlushInterval{500};

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

struct PresenterSlot
{
    std::mutex mutex;
    KuLog::MessageBoxPresenter presenter;
};

void presentOnStderr(const std::string& title, const std::string& text)
{
    std::string out = title.empty() ? text : title + ": " + text;
    out += '\n';
    writeAll(STDERR_FILENO, out.data(), out.size());
}

void presentMessageBox(int level, const std::string& title, const std::string& text)
{
    KuLog::MessageBoxPresenter presenter;
    if (PresenterSlot* slot = KuSafeGlobalInstance<PresenterSlot>::get()) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        presenter = slot->presenter;
    }
    if (presenter)
        presenter(level, title, text);
    else
        presentOnStderr(title, text);
}

struct PendingBox
{
    int level;
    std::string title;
    std::string text;
};

// Message boxes of a dispatch wait here until the outermost dispatch on this thread has released
// the log's lock: a presenter may block on another thread that logs.
thread_local constinit std::vector<PendingBox>* t_pendingBoxes = nullptr;

class BoxScope
{
public:
    BoxScope()
    {
        if (!t_pendingBoxes) {
            t_pendingBoxes = &m_boxes;
            m_outermost = true;
        }
    }
    ~BoxScope()
    {
        if (!m_outermost)
            return;
        t_pendingBoxes = nullptr;
        for (const PendingBox& box : m_boxes) {
            try {
                presentMessageBox(box.level, box.title, box.text);
            } catch (...) {
                // a presenter's failure must not leave a destructor
            }
        }
    }
    BoxScope(const BoxScope&) = delete;
    BoxScope& operator=(const BoxScope&) = delete;

private:
    std::vector<PendingBox> m_boxes;
    bool m_outermost = false;
};

bool consoleHasColours()
{
    if (!::isatty(STDERR_FILENO))
        return false;
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

int flockRetrying(int fd, int operation)
{
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Every run holds a shared lock on its log file while the file is open, so that a run can tell
// whether it is alone with the file: only a run that gets the exclusive lock is, and only it may
// empty the file (another run that still writes it must not lose it; its own next write would
// leave a hole of zero bytes). It then steps down to the shared lock. True when this run was
// alone (and emptied the file, if asked to); false when it writes on at the file's end.
bool takeFileAlone(int fd, bool empty)
{
    // The exclusive lock is held only while a run empties the file: a run that finds it held
    // asks again a moment later.
    constexpr int kAttempts = 1000;
    bool emptied = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) {
            if (!emptied)
                emptied = !empty || ::ftruncate(fd, 0) == 0;
            // Stepping down is not atomic: another run may take the exclusive lock in between.
            // This run has written nothing yet, so it starts over.
            if (flockRetrying(fd, LOCK_SH | LOCK_NB) == 0)
                return emptied;
        } else if (flockRetrying(fd, LOCK_SH | LOCK_NB) == 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A run that holds the exclusive lock all along (an older build of the program): written on
    // at the end, without a lock.
    return false;
}

KuLogRecordHeader recordNow(int32_t level, const char* text)
{
    KuLogRecordHeader record;
    record.level = level;
    record.channel = 0;
    record.threadId = kuCurrentThreadId();
    const std::time_t now = std::time(nullptr);
    if (!localtime_r(&now, &record.time))
        record.time = std::tm{};
    record.text = text;
    return record;
}

} // namespace

// ---- listener handle and debug channels ----------------------------------------------------------

KuLogListenerHandle::~KuLogListenerHandle()
{
    unregister();
}

void KuLogListenerHandle::unregister()
{
    if (KuLog* log = m_log.load(std::memory_order_acquire))
        log->removeEntry(this);
    m_log.store(nullptr, std::memory_order_release);
}

void KuDebugChannelSet::enable(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channels.insert(channel);
}

bool KuDebugChannelSet::isEnabled(uint32_t channel) const
{
    if (channel == 0)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channels.count(channel) != 0;
}

// ---- the log -------------------------------------------------------------------------------------

KuLog::KuLog() = default;

KuLog::~KuLog()
{
    stopFlusher(); // before the lock: the flusher takes it
    KuScopedLock lock(m_mutex);
    if (m_fileActive && !m_fileFailed)
        writeFile("(EOF)\n");
    closeFile();
    m_fileActive = false;
    m_enabled = false;
    m_levelMask.store(0, std::memory_order_relaxed);
    for (ListenerEntry& entry : m_listeners)
        entry.handle->m_log.store(nullptr, std::memory_order_release);
    m_listeners.clear();
}

KuLog& KuLog::instance()
{
    return KuSafeGlobalInstance<KuLog>::instance();
}

KuLog* KuLog::get()
{
    return KuSafeGlobalInstance<KuLog>::get();
}

void KuLog::init(const std::string& path, int32_t fileLevel, int32_t consoleLevel,
                 int32_t messageBoxLevel, bool append, const std::string& messageBoxTitle,
                 const std::string& moduleName)
{
    bool opened = false;
    bool shared = false;
    {
        KuScopedLock lock(m_mutex);
        if (m_enabled)
            throw KxBase("KuLog::init called twice during program execution!");
        m_moduleName = moduleName;
        m_messageBoxTitle = messageBoxTitle;
        if (fileLevel != KULOG_OFF) {
            // O_NOFOLLOW: a link planted under the log's name must not redirect the truncation.
            const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_APPEND;
            do {
                m_fd = ::open(path.c_str(), flags, 0600);
            } while (m_fd < 0 && errno == EINTR);
            opened = m_fd >= 0;
            if (opened)
                shared = !takeFileAlone(m_fd, !append);
        }
        m_fileLevel = opened || fileLevel == KULOG_OFF ? fileLevel : static_cast<int32_t>(KULOG_OFF);
        m_consoleLevel = consoleLevel;
        m_messageBoxLevel = messageBoxLevel;
        addListener(m_messageBoxHandle, &KuLog::messageBoxListener, messageBoxLevel, this);
        m_enabled = true;
        updateLevelMask();
    }
    // Logged without the lock held, so that a message box for them is shown unlocked too.
    if (opened) {
        // Before the file becomes active: this line reaches the other sinks only.
        logOwnLine(KULOG_INFO, "(KuLog::init logfile \"" + path + "\"" +
                                   (shared && !append ? ", written on at its end: another instance writes it)" : ")"));
        KuScopedLock lock(m_mutex);
        m_fileActive = true;
        updateLevelMask();
        startFlusher();
    } else if (fileLevel != KULOG_OFF) {
        logOwnLine(KULOG_ERROR, "Error opening logfile <" + path + "> - logfile output DISABLED");
    }
}

uint32_t KuLog::enableLevelLetterFormat()
{
    return m_formatFlags.fetch_or(KULOG_FORMAT_LEVEL) | KULOG_FORMAT_LEVEL;
}

uint32_t KuLog::enableModuleNameFormat()
{
    return m_formatFlags.fetch_or(KULOG_FORMAT_MODULE) | KULOG_FORMAT_MODULE;
}

void KuLog::writeFileHeader()
{
    m_formatFlags.fetch_or(KULOG_FORMAT_TIME);
    KuDateTime now;
    kuLocalTimeNow(now, KuDateTime::LOCAL);
    // Standard time only: the offset is taken in January 1970.
    const double offsetHours = static_cast<double>(kuUtcOffsetSeconds()) / 3600.0;
    std::ostringstream text;
    text << "logfile date time: " << now << " (GMT" << (offsetHours >= 0.0 ? "+" : "")
         << offsetHours << ")";
    logOwnLine(KULOG_INFO, text.str());
}

void KuLog::flush()
{
    logOwnLine(KULOG_FLUSH, "");
}

void KuLog::addListener(KuLogListenerHandle& handle, ListenerFunction function, int32_t level,
                        void* userData)
{
    handle.unregister();
    KuScopedLock lock(m_mutex);
    m_listeners.push_back(ListenerEntry{function, &handle, level, userData});
    handle.m_log.store(this, std::memory_order_release);
    updateLevelMask();
}

void KuLog::removeListener(KuLogListenerHandle& handle)
{
    handle.unregister();
}

void KuLog::removeEntry(KuLogListenerHandle* handle)
{
    KuScopedLock lock(m_mutex);
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        if (it->handle == handle) {
            m_listeners.erase(it);
            break;
        }
    }
    updateLevelMask();
}

void KuLog::enableDebugChannel(uint32_t channel)
{
    if (KuDebugChannelSet* channels = KuSafeGlobalInstance<KuDebugChannelSet>::get())
        channels->enable(channel);
}

bool KuLog::isDebugChannelEnabled(uint32_t channel)
{
    if (channel == 0)
        return true;
    const KuDebugChannelSet* channels = KuSafeGlobalInstance<KuDebugChannelSet>::get();
    return channels && channels->isEnabled(channel);
}

void KuLog::setMessageBoxPresenter(MessageBoxPresenter presenter)
{
    if (PresenterSlot* slot = KuSafeGlobalInstance<PresenterSlot>::get()) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->presenter = std::move(presenter);
    }
}

std::string KuLog::formatLine(const KuLogRecordHeader& record, uint32_t flags) const
{
    if (record.level == KULOG_FLUSH)
        return std::string();
    if (flags == KULOG_FORMAT_DEFAULT)
        flags = record.level == KULOG_RAW ? 0 : getFormatFlags();

    std::string line;
    const auto item = [&line](std::string_view text) {
        line += line.empty() ? '<' : '/';
        line += text;
    };
    if (flags & KULOG_FORMAT_LEVEL) {
        switch (record.level) {
        case KULOG_ALERT: item("A"); break;
        case KULOG_ERROR: item("E"); break;
        case KULOG_WARNING: item("W"); break;
        case KULOG_INFO: item("I"); break;
        case KULOG_DEBUG: {
            char letter[16] = "D";
            if (record.channel != 0)
                std::snprintf(letter, sizeof letter, "D%x", record.channel);
            item(letter);
            break;
        }
        default: item("?"); break;
        }
    }
    if (flags & KULOG_FORMAT_TIME) {
        char time[32];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", record.time.tm_hour, record.time.tm_min,
                      record.time.tm_sec);
        item(time);
    }
    if ((flags & KULOG_FORMAT_MODULE) && record.module && record.module[0] != '\0')
        item(record.module);
    if (flags & KULOG_FORMAT_THREAD) {
        char thread[16];
        std::snprintf(thread, sizeof thread, "T%u", record.threadId);
        item(thread);
    }
    if (!line.empty())
        line += "> ";
    if (record.text)
        line += record.text;
    line += '\n';
    return line;
}

void KuLog::dispatchLine(const KuLogRecordHeader& record)
{
    BoxScope boxes; // declared before the lock: boxes are shown after it is released
    KuScopedLock lock(m_mutex);
    if (!m_enabled)
        return;
    const int32_t level = record.level;
    const std::string line = formatLine(record, KULOG_FORMAT_DEFAULT);

    // Listeners may add or remove listeners: walk by index and copy each entry before the call.
    if (level == KULOG_RAW) {
        for (std::size_t i = 0; i < m_listeners.size(); ++i) {
            const ListenerEntry entry = m_listeners[i];
            if (entry.level == KULOG_RAW)
                entry.function(&record, entry.userData);
        }
        return;
    }
    if (m_fileActive && m_fileLevel <= level) {
        if (level == KULOG_FLUSH) {
            flushFile();
        } else {
            writeFile(line);
            // warnings and errors are on disk at once: they are what a reader of a killed
            // program's log looks for
            if (level >= KULOG_WARNING)
                flushFile();
        }
    }
    if (m_consoleLevel <= level && level != KULOG_FLUSH)
        writeConsole(level, line);
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        const ListenerEntry entry = m_listeners[i];
        if (entry.level != KULOG_RAW && entry.level <= level)
            entry.function(&record, entry.userData);
    }
}

bool KuLog::wantsLevel(int32_t level) const
{
    if (level < 0 || level > 31)
        return true;
    return (m_levelMask.load(std::memory_order_relaxed) >> level) & 1u;
}

void KuLog::messageBoxListener(const KuLogRecordHeader* record, void* userData)
{
    const KuLog* log = static_cast<const KuLog*>(userData);
    if (!record || !log || record->level == KULOG_FLUSH)
        return;
    PendingBox box{record->level, log->m_messageBoxTitle,
                   record->text ? record->text : "(no information)"};
    if (t_pendingBoxes)
        t_pendingBoxes->push_back(std::move(box));
    else
        presentMessageBox(box.level, box.title, box.text);
}

void KuLog::logOwnLine(int32_t level, const std::string& text)
{
    dispatchOwnRecord(recordNow(level, text.c_str()));
}

void KuLog::dispatchOwnRecord(KuLogRecordHeader record)
{
    BoxScope boxes;
    KuScopedLock lock(m_mutex);
    record.module = m_moduleName.c_str();
    dispatchLine(record);
}

void KuLog::updateLevelMask()
{
    uint32_t mask = 0;
    if (m_enabled) {
        for (int32_t level = 0; level < 32; ++level) {
            bool reached = false;
            if (level == KULOG_RAW) {
                for (const ListenerEntry& entry : m_listeners)
                    reached = reached || entry.level == KULOG_RAW;
            } else {
                reached = (m_fileActive && m_fileLevel <= level) || m_consoleLevel <= level;
                for (const ListenerEntry& entry : m_listeners)
                    reached = reached || (entry.level != KULOG_RAW && entry.level <= level);
            }
            if (reached)
                mask |= 1u << level;
        }
    }
    m_levelMask.store(mask, std::memory_order_relaxed);
}

void KuLog::writeConsole(int32_t level, const std::string& line)
{
    const char* colour = nullptr;
    switch (level) {
    case KULOG_DEBUG: colour = "\x1b[32m"; break;
    case KULOG_WARNING: colour = "\x1b[93m"; break;
    case KULOG_ERROR:
    case KULOG_ALERT: colour = "\x1b[91m"; break;
    default: break;
    }
    if (!colour || !consoleHasColours()) {
        writeAll(STDERR_FILENO, line.data(), line.size());
        return;
    }
    // The colour ends before the end of line, so that nothing after the line is coloured.
    const bool newline = !line.empty() && line.back() == '\n';
    std::string out(colour);
    out.append(line, 0, line.size() - (newline ? 1 : 0));
    out += "\x1b[0m";
    if (newline)
        out += '\n';
    writeAll(STDERR_FILENO, out.data(), out.size());
}

void KuLog::writeFile(const std::string& text)
{
    if (m_fd < 0 || m_fileFailed)
        return;
    if (m_fileBuffer.size() + text.size() > kFileBufferSize)
        flushFile();
    if (text.size() >= kFileBufferSize) {
        if (!writeAll(m_fd, text.data(), text.size()))
            m_fileFailed = true;
        return;
    }
    m_fileBuffer += text;
}

void KuLog::flushFile()
{
    if (m_fd < 0 || m_fileBuffer.empty())
        return;
    if (!m_fileFailed && !writeAll(m_fd, m_fileBuffer.data(), m_fileBuffer.size()))
        m_fileFailed = true;
    m_fileBuffer.clear();
}

void KuLog::closeFile()
{
    if (m_fd < 0)
        return;
    flushFile();
    ::close(m_fd);
    m_fd = -1;
}

void KuLog::startFlusher()
{
    if (m_flusher.joinable())
        return;
    m_flusherPid = ::getpid();
    m_flusher = std::thread([this] {
        pthread_setname_np(pthread_self(), "kulog");
        std::unique_lock<std::mutex> wait(m_flusherMutex);
        while (!m_flusherStop) {
            m_flusherWake.wait_for(wait, kFlushInterval);
            if (m_flusherStop)
                break;
            wait.unlock();
            {
                KuScopedLock lock(m_mutex);
                flushFile();
            }
            wait.lock();
        }
    });
}

void KuLog::endFlusher()
{
    stopFlusher(); // before the lock: the flusher takes it
    KuScopedLock lock(m_mutex);
    flushFile();
}

void KuLog::stopFlusher()
{
    {
        std::lock_guard<std::mutex> guard(m_flusherMutex);
        m_flusherStop = true;
    }
    m_flusherWake.notify_all();
    if (!m_flusher.joinable())
        return;
    // A forked child has the handle but not the thread.
    if (::getpid() == m_flusherPid)
        m_flusher.join();
    else
        m_flusher.detach();
}
