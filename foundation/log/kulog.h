#pragma once
// The process-wide log. Lines come from the level streams (kulogstream.h); a finished line is given
// a prefix and handed to the sinks: the log file, the console, and listeners, among them the
// message box that init registers for severe lines.
//
// Prefix: "<" + the configured items joined by "/" + "> ": level letter ("D" + channel in hex for a
// debug channel), time hh:mm:ss, module name, thread "T<id>". Example: "<I/14:03:27> text".

#include "foundation/log/kulogstream.h"
#include "foundation/core/kumutex.h"
#include "foundation/log/kuscopedlog.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Prefix flag bits.
enum KuLogLineFormat : uint32_t {
    KULOG_FORMAT_LEVEL = 1,
    KULOG_FORMAT_TIME = 2,
    KULOG_FORMAT_THREAD = 4,
    KULOG_FORMAT_MODULE = 8,
    KULOG_FORMAT_DEFAULT = 0x80000000u, // the log's own flags
};

// The record of one line, as the sinks and listeners see it.
struct KuLogRecordHeader
{
    int32_t level = 0;
    uint32_t channel = 0;
    uint32_t threadId = 0;  // kernel thread id of the thread that began the line
    std::tm time{};         // local time at the beginning of the line
    const char* module = ""; // the log's module name
    const char* text = "";  // the line without prefix and end of line
};

class KuLog;

// A listener registration; owned by the registering object, whose destruction unregisters it.
// Cleared when the log is destroyed first, so that the owner's later destruction does nothing.
class KuLogListenerHandle
{
public:
    KuLogListenerHandle() = default;
    ~KuLogListenerHandle();
    KuLogListenerHandle(const KuLogListenerHandle&) = delete;
    KuLogListenerHandle& operator=(const KuLogListenerHandle&) = delete;

    // Removes the listener from its log, if registered.
    void unregister();
    // The log the listener is registered with, or null.
    KuLog* getLog() const { return m_log.load(std::memory_order_acquire); }

private:
    friend class KuLog;
    std::atomic<KuLog*> m_log{nullptr};
};

// The set of enabled debug channels (channel 0 is always enabled).
class KuDebugChannelSet
{
public:
    void enable(uint32_t channel);
    bool isEnabled(uint32_t channel) const;

private:
    mutable std::mutex m_mutex;
    std::set<uint32_t> m_channels;
};

class KuLog
{
public:
    using ListenerFunction = void (*)(const KuLogRecordHeader* record, void* userData);
    // Shows a message box; level 3 warning, 4 and 5 error, others without icon.
    using MessageBoxPresenter =
        std::function<void(int level, const std::string& title, const std::string& text)>;

    KuLog();
    ~KuLog();
    KuLog(const KuLog&) = delete;
    KuLog& operator=(const KuLog&) = delete;

    // The process-wide log that the level streams write to; throws KxBase after its destruction at
    // process exit.
    static KuLog& instance();
    // The process-wide log, or null after its destruction.
    static KuLog* get();

    // Configures the log once: opens the file at path unless fileLevel is 6 (the caller makes the
    // folder; a symbolic link is refused), sets the sink levels and registers the message box.
    // Throws KxBase "KuLog::init called twice during program execution!" the second time.
    void init(const std::string& path, int32_t fileLevel, int32_t consoleLevel,
              int32_t messageBoxLevel, bool append, const std::string& messageBoxTitle,
              const std::string& moduleName);

    // Set a prefix flag and return the flags.
    uint32_t enableLevelLetterFormat();
    uint32_t enableModuleNameFormat();
    uint32_t getFormatFlags() const { return m_formatFlags.load(std::memory_order_relaxed); }
    // Sets the time flag and logs "logfile date time: YYYY-MM-DD, hh:mm:ss (GMT+h)".
    void writeFileHeader();
    // Dispatches a level-100 record: the file is flushed, non-raw listeners see it.
    void flush();
    // Writes the buffered lines and joins the thread that writes them after the flush interval,
    // for a process that leaves main with no thread of its own running. Later lines reach the file
    // when the buffer fills, at a warning or worse, at flush() and at the log's destruction.
    void endFlusher();

    // Registers function(record, userData) for records of at least level (exactly 7 for a raw
    // listener), after unregistering the handle. Listeners run on the logging thread with the log
    // locked: a listener must not wait for another thread that logs. A listener's exception passes
    // out of the logging call.
    void addListener(KuLogListenerHandle& handle, ListenerFunction function, int32_t level,
                     void* userData);
    static void removeListener(KuLogListenerHandle& handle);

    static void enableDebugChannel(uint32_t channel);
    // True for channel 0 and for enabled channels; false once the set is gone at process exit.
    static bool isDebugChannelEnabled(uint32_t channel);

    // Replaces the message-box presenter (default: the title and text on stderr). It is called
    // without the log's lock held, after the line has gone to every other sink.
    static void setMessageBoxPresenter(MessageBoxPresenter presenter);

    // The line of a record with prefix and end of line; flags KULOG_FORMAT_DEFAULT use this log's
    // flags (and no prefix for raw records).
    std::string formatLine(const KuLogRecordHeader& record, uint32_t flags) const;
    // Hands a prepared record to the sinks (dropped before init).
    void dispatchLine(const KuLogRecordHeader& record);

    // Whether a record of this level would reach any sink now; lines of other levels are not built.
    bool wantsLevel(int32_t level) const;

private:
    friend class KuLogListenerHandle;
    friend class KuLogStream;

    struct ListenerEntry
    {
        ListenerFunction function;
        KuLogListenerHandle* handle;
        int32_t level;
        void* userData;
    };

    static void messageBoxListener(const KuLogRecordHeader* record, void* userData);
    void logOwnLine(int32_t level, const std::string& text);
    void dispatchOwnRecord(KuLogRecordHeader record);
    void removeEntry(KuLogListenerHandle* handle);
    void updateLevelMask();
    void writeConsole(int32_t level, const std::string& line);
    void writeFile(const std::string& text);
    void flushFile();
    void closeFile();
    void startFlusher();
    void stopFlusher();

    KuRecursiveMutex m_mutex;
    std::vector<ListenerEntry> m_listeners;
    std::string m_moduleName;
    int m_fd = -1;
    std::string m_fileBuffer; // written at flush, when full, at a W line or worse, by the flusher and at close
    bool m_fileFailed = false;
    bool m_fileActive = false;
    bool m_enabled = false;
    std::atomic<uint32_t> m_formatFlags{0};
    int32_t m_fileLevel = 0;
    int32_t m_consoleLevel = 0;
    int32_t m_messageBoxLevel = KULOG_OFF;
    std::string m_messageBoxTitle;
    KuLogListenerHandle m_messageBoxHandle;
    std::atomic<uint32_t> m_levelMask{0}; // bit L: level L reaches a sink (levels 1..7)

    // Writes buffered lines that waited longer than the flush interval, so that the file is live
    // (tail -f, a killed program) without a write per line.
    std::thread m_flusher;
    std::mutex m_flusherMutex;
    std::condition_variable m_flusherWake;
    bool m_flusherStop = false;
    int m_flusherPid = 0;
};
