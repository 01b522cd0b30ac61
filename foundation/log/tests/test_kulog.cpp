// GCC 12 reports a false -Wmaybe-uninitialized inside <regex> (std::function in the NFA states) at
// -O2 with the sanitizers; it concerns the library's code, not this file's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "foundation/log/kulog.h"
#include "foundation/core/kusafeglobalinstance.h"
#include "foundation/core/kusystem.h"
#include "foundation/log/tests/logcapture.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <memory>
#include <mutex>
#include <poll.h>
#include <regex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Declared here so that runChild can copy the current environment into the child it spawns.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Prefix form of every line in a log file written with the application's flags.
const std::regex kPrefixedLine(R"(^<[ADEIW][0-9a-f]*/\d\d:\d\d:\d\d(/[^/>]+)?(/T\d+)?> )");

// Owns a fresh directory under the system temp path and deletes it with everything in it when the
// owner goes out of scope; it is not copyable, so exactly one object removes each directory.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer;
        // std::string::data() gives one.
        std::string pattern = (fs::temp_directory_path() / "kulog-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        // m_path is set only after mkdtemp succeeded, so a failed constructor leaves no path for a
        // destructor to remove.
        m_path = pattern;
    }
    ~TempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    // Only joins the name to the directory; the file itself is neither created nor checked.
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Returns the whole file byte for byte; a file that cannot be opened gives an empty string, which
// the polling in FileIsLiveWhileTheProgramRuns relies on.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// getline drops each '\n', and a final newline adds no empty element: "a\n(EOF)\n" gives {"a",
// "(EOF)"}.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What a listener saw of one record.
struct Seen
{
    // Fields are copied out of the header during the callback, so they stay valid after the
    // record's own buffers are gone.
    int32_t level;
    uint32_t channel;
    uint32_t threadId;
    std::string module;
    std::string text;
    // Built with KULOG_FORMAT_LEVEL alone, so it shows the letter and, for debug lines, the
    // channel in hex, e.g. "<D1a> channel 26\n".
    std::string lettered; // the line with the level-letter prefix only
};

// A listener that keeps every record (it runs under the log's lock, which guards the vector).
struct Capture
{
    // The registration belongs to this handle; a Capture that goes out of scope stops receiving
    // records, as WantsOnlyLevelsThatReachASink shows.
    KuLogListenerHandle handle;
    std::vector<Seen> records;
    KuLog* log = nullptr;

    // level is the lowest level delivered: 1 takes every ordinary line, 7 takes only raw lines.
    void attach(KuLog& target, int32_t level)
    {
        // log must be set before addListener, because listen calls formatLine through it as soon
        // as the first record arrives.
        log = &target;
        target.addListener(handle, &Capture::listen, level, this);
    }
    static void listen(const KuLogRecordHeader* record, void* user)
    {
        // user is the Capture passed to addListener.
        auto* self = static_cast<Capture*>(user);
        // Null module or text pointers become empty strings, since building a std::string from a
        // null pointer is undefined.
        self->records.push_back(Seen{record->level, record->channel, record->threadId,
                                     record->module ? record->module : "",
                                     record->text ? record->text : "",
                                     self->log->formatLine(*record, KULOG_FORMAT_LEVEL)});
    }
    // Texts in arrival order, for comparing a whole run of records with one vector.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const Seen& seen : records)
            result.push_back(seen.text);
        return result;
    }
};

// The text pointer is stored as given, not copied, so the caller's string must outlive the
// dispatchLine call; module keeps the header's default.
KuLogRecordHeader makeRecord(int32_t level, const char* text, uint32_t channel = 0)
{
    KuLogRecordHeader record;
    record.level = level;
    record.channel = channel;
    record.threadId = kuCurrentThreadId();
    const std::time_t now = std::time(nullptr);
    // localtime_r fills the caller's tm without touching any shared buffer.
    localtime_r(&now, &record.time);
    record.text = text;
    return record;
}

// Redirects file descriptor 2 into a file for the scope.
class StderrCapture
{
public:
    // The original fd 2 is kept as a duplicate, the file is truncated and put in its place, and
    // the extra descriptor is closed so that only fd 2 refers to the file.
    explicit StderrCapture(std::string path) : m_path(std::move(path))
    {
        m_saved = ::dup(STDERR_FILENO);
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Restores stderr before reading, so the returned text is everything written during the scope.
    std::string finish()
    {
        restore();
        return readFile(m_path);
    }

private:
    // m_saved is set to -1 after the first restore, so a finish() followed by the destructor
    // restores only once.
    void restore()
    {
        if (m_saved >= 0) {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    std::string m_path;
    int m_saved = -1;
};

// The process-wide log, initialised once for the tests that use the level streams: file only.
const std::string& globalLogPath()
{
    // Every test that uses the level streams shares this one file.
    return zeltest::globalTestLogPath();
}

KuLog& globalLog()
{
    // Called only for its effect, before the instance is returned, so each test that logs through
    // the streams has gone through that setup first.
    globalLogPath();
    return KuLog::instance();
}

// Runs work on a thread of its own and tells whether it finished in time. The thread is detached, so
// a failing check does not hang on it.
template <class F>
bool finishesWithin(F work, std::chrono::seconds limit = zeltest::HANG_GUARD)
{
    // The promise is shared with the thread, so set_value stays valid even after this function has
    // returned on a timeout.
    auto done = std::make_shared<std::promise<void>>();
    // The future is taken before the thread starts, since get_future may be called only once.
    std::future<void> finished = done->get_future();
    std::thread([work = std::move(work), done]() mutable {
        work();
        done->set_value();
    }).detach();
    // true only when the work finished within limit; work that hangs leaves its thread running,
    // detached.
    return finished.wait_for(limit) == std::future_status::ready;
}

} // namespace

// ---- the level streams ---------------------------------------------------------------------------

static_assert(kuLogD.getLevel() == 1 && kuLogI.getLevel() == 2 && kuLogW.getLevel() == 3 &&
              kuLogE.getLevel() == 4 && kuLogA.getLevel() == 5 && kuLogOff.getLevel() == 6 &&
              kuLogRaw.getLevel() == 7);
// Checked at compile time: only kuLogOff is disabled, and the raw stream is not.
static_assert(kuLogOff.isDisabled() && !kuLogD.isDisabled() && !kuLogRaw.isDisabled());
// A stream's channel is 0 unless channel() picks another.
static_assert(kuLogE.getChannel() == 0);

// Text built with << and text from printf arrive alike as one record per line, at the stream's
// level and on the calling thread.
TEST(KuLogStream, LinesOfInsertionsAndPrintf)
{
    Capture capture;
    capture.attach(globalLog(), 1);
    const std::string name = "cam0";
    kuLogW << "value " << 42 << " of " << name << " is " << 2.5 << " / " << 7u << KuLogStream::endLine;
    kuLogE.printf("cannot open %s (%d)", "a.ini", -3);
    const char* null = nullptr;
    // A null char pointer is written as "(null)" rather than being dereferenced.
    kuLogI << "text " << null << KuLogStream::endLine;
    // An endLine with nothing before it still makes a record, with empty text.
    kuLogI << KuLogStream::endLine; // an empty line
    ASSERT_EQ(capture.records.size(), 4u);
    EXPECT_EQ(capture.records[0].text, "value 42 of cam0 is 2.5 / 7");
    EXPECT_EQ(capture.records[0].level, 3);
    EXPECT_EQ(capture.records[0].threadId, kuCurrentThreadId());
    EXPECT_EQ(capture.records[1].text, "cannot open a.ini (-3)");
    EXPECT_EQ(capture.records[1].level, 4);
    EXPECT_EQ(capture.records[2].text, "text (null)");
    EXPECT_EQ(capture.records[3].text, "");
}

// The printf text keeps at most 1023 characters: "<" plus 2000 x's keeps "<" and 1022 x's, while
// exactly 1023 y's come through whole.
TEST(KuLogStream, PrintfIsCutAfter1023Characters)
{
    Capture capture;
    capture.attach(globalLog(), 1);
    const std::string longText(2000, 'x');
    kuLogI.printf("<%s>", longText.c_str());
    kuLogI.printf("%s", std::string(1023, 'y').c_str());
    ASSERT_EQ(capture.records.size(), 2u);
    EXPECT_EQ(capture.records[0].text, "<" + std::string(1022, 'x'));
    EXPECT_EQ(capture.records[1].text, std::string(1023, 'y'));
}

// Flags set on a stream stay for its later lines: hex turns 26 into "1a", while setw(4) pads only
// the next value, so 10 becomes "000a".
TEST(KuLogStream, FormatFlagsCarryIntoTheNextLine)
{
    Capture capture;
    capture.attach(globalLog(), 1);
    kuLogI << std::hex << 255 << KuLogStream::endLine;
    kuLogI << 26 << " " << std::setw(4) << std::setfill('0') << 10 << KuLogStream::endLine;
    // Resets base and fill, because kuLogI is shared by every later test in this process.
    kuLogI << std::dec << std::setfill(' ') << 26 << KuLogStream::endLine;
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"ff", "1a 000a", "26"}));
}

// kuLogOff, its channels and its printf all yield no records.
TEST(KuLogStream, DisabledStreamsProduceNothing)
{
    Capture capture;
    capture.attach(globalLog(), 1);
    kuLogOff << "off" << 1 << KuLogStream::endLine;
    kuLogOff.printf("off %d", 2);
    kuLogOff.channel(0) << "off channel" << KuLogStream::endLine;
    EXPECT_TRUE(kuLogOff.channel(0).isDisabled());
    EXPECT_TRUE(capture.records.empty());
    // A disabled endLine does not end another stream's line.
    kuLogI << "a";
    // A pending line belongs to the stream that began it, so "a" and "b" join into one record
    // "ab".
    kuLogOff << KuLogStream::endLine;
    kuLogI << "b" << KuLogStream::endLine;
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"ab"});
}

// Debug lines are kept per channel: channel 0 is on from the start, channel 9 only after
// enableDebugChannel.
TEST(KuLogStream, DebugChannels)
{
    Capture capture;
    capture.attach(globalLog(), 1);
    EXPECT_TRUE(KuLog::isDebugChannelEnabled(0));
    EXPECT_FALSE(KuLog::isDebugChannelEnabled(9));
    kuLogD << "channel 0" << KuLogStream::endLine;
    kuLogD.channel(9) << "before" << KuLogStream::endLine;
    kuLogD.printf(9, "before %d", 1);
    // Only the debug level checks the channel.
    EXPECT_TRUE(kuLogD.channel(9).isDisabled());
    // Other levels are never disabled by a channel.
    EXPECT_FALSE(kuLogW.channel(9).isDisabled());
    // Passes through with channel 9 recorded, though the letter prefix shows "<W>" without the
    // channel.
    kuLogW.channel(9) << "warning on 9" << KuLogStream::endLine;

    // The enabled channels are process-wide and stay on for the rest of this process.
    KuLog::enableDebugChannel(9);
    KuLog::enableDebugChannel(26);
    EXPECT_TRUE(KuLog::isDebugChannelEnabled(9));
    kuLogD.channel(9) << "after" << KuLogStream::endLine;
    kuLogD.printf(9, "after %d", 2);
    kuLogD.channel(26) << "channel 26" << KuLogStream::endLine;

    // Five records: channel 0, the warning, the two "after" lines and channel 26; both channel-9
    // debug lines from before the enable are gone.
    ASSERT_EQ(capture.records.size(), 5u);
    EXPECT_EQ(capture.records[0].lettered, "<D> channel 0\n");
    EXPECT_EQ(capture.records[1].lettered, "<W> warning on 9\n");
    EXPECT_EQ(capture.records[1].channel, 9u);
    EXPECT_EQ(capture.records[2].lettered, "<D9> after\n");
    EXPECT_EQ(capture.records[3].lettered, "<D9> after 2\n");
    // The channel is written in hex after the letter: 26 gives "D1a".
    EXPECT_EQ(capture.records[4].lettered, "<D1a> channel 26\n");
}

TEST(KuLogStream, ScopedLog)
{
    Capture capture;
    capture.attach(globalLog(), 1);
    {
        // Logs "++ name" on construction and "-- name" when the scope ends, both on the stream it
        // was given.
        KuScopedLog scope(kuLogI, "KethCamera::init");
        kuLogI << "inside" << KuLogStream::endLine;
    }
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"++ KethCamera::init", "inside", "-- KethCamera::init"}));
    // The closing line keeps kuLogI's level, 2.
    EXPECT_EQ(capture.records[2].level, 2);
}

// A level-7 listener gets raw lines only; ordinary listeners and the file never see them.
TEST(KuLogStream, RawLinesReachOnlyRawListeners)
{
    KuLog& log = globalLog();
    Capture normal;
    normal.attach(log, 1);
    Capture raw;
    raw.attach(log, 7);
    kuLogRaw << "raw line" << KuLogStream::endLine;
    kuLogI << "normal line" << KuLogStream::endLine;
    // The flush sends a level-100 record with empty text to ordinary listeners, which is why
    // normal ends up with two records.
    log.flush();
    EXPECT_EQ(raw.texts(), std::vector<std::string>{"raw line"});
    ASSERT_EQ(normal.records.size(), 2u);
    EXPECT_EQ(normal.records[0].text, "normal line");
    // The flush record reaches the level-1 listener but not the raw listener, whose list holds
    // only "raw line".
    EXPECT_EQ(normal.records[1].level, 100);
    // Nothing raw in the file; the flush has written the normal line.
    const std::string file = readFile(globalLogPath());
    EXPECT_NE(file.find("normal line\n"), std::string::npos);
    EXPECT_EQ(file.find("raw line"), std::string::npos);
}

// Eight threads each write 200 lines, alternating stream and printf; every record must be one
// whole line, and each thread's lines must keep their order.
TEST(KuLogStream, ManyThreadsKeepEveryLineWhole)
{
    Capture capture;
    capture.attach(globalLog(), 1);
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string payload(40, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2)
                    kuLogI << "t" << t << " n" << i << " " << payload << KuLogStream::endLine;
                else
                    kuLogW.printf("t%d n%d %s", t, i, payload.c_str());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(capture.records.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex whole("^t(\\d+) n(\\d+) p{40}$");
    // next[t] holds the line number expected next from thread t.
    std::vector<int> next(kThreads, 0);
    for (const Seen& seen : capture.records) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(seen.text, m, whole)) << seen.text;
        const int t = std::stoi(m[1]);
        // After the increment next[t] equals i + 1.
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        // Even i were printf warnings (3) and odd i stream infos (2); with next[t] = i + 1, i = 0
        // gives 1, odd, so 3.
        EXPECT_EQ(seen.level, next[t] % 2 ? 3 : 2);
    }
}

TEST(KuLogStream, ThrowingListenerLeavesTheLogUnlocked)
{
    // Throws only for the "boom" line, so the lines logged afterwards reach the Capture.
    struct Thrower
    {
        static void listen(const KuLogRecordHeader* record, void*)
        {
            if (std::strcmp(record->text, "boom") == 0)
                throw std::runtime_error("listener failed");
        }
    };
    KuLog& log = globalLog();
    KuLogListenerHandle handle;
    // Registered before capture, so it runs first and the exception ends the dispatch before
    // capture sees "boom".
    log.addListener(handle, &Thrower::listen, 4, nullptr);
    Capture capture;
    capture.attach(log, 4);

    // The listener's exception reaches the code that called endLine.
    EXPECT_THROW(kuLogE << "boom" << KuLogStream::endLine, std::runtime_error);
    // Another thread can log afterwards, and this thread's next line starts afresh.
    EXPECT_TRUE(finishesWithin([] { kuLogE << "from another thread" << KuLogStream::endLine; }));
    kuLogE << "next" << KuLogStream::endLine;
    // "next" comes out alone, not as "boomnext": the thrown line was dropped from this thread.
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"from another thread", "next"}));
}

// An exception between insertions leaves the line unfinished on its own thread but holds no lock
// that another thread waits on.
TEST(KuLogStream, ExceptionInsideALineBlocksNoOtherThread)
{
    Capture capture;
    capture.attach(globalLog(), 1);
    // Declared to return int so it can stand inside the << chain; it always throws.
    const auto failing = []() -> int { throw std::runtime_error("value unavailable"); };
    EXPECT_THROW(kuLogE << "partial " << failing() << KuLogStream::endLine, std::runtime_error);
    EXPECT_TRUE(finishesWithin([] { kuLogI << "other thread" << KuLogStream::endLine; }));
    // The interrupted line stays open on its own thread only and ends with the next endLine there.
    kuLogI << "rest" << KuLogStream::endLine;
    ASSERT_EQ(capture.records.size(), 2u);
    EXPECT_EQ(capture.records[0].text, "other thread");
    EXPECT_EQ(capture.records[1].text, "partial rest");
    // The joined line keeps the level of the stream that opened it, kuLogE's 4, not kuLogI's 2.
    EXPECT_EQ(capture.records[1].level, 4);
}

// ---- line format ---------------------------------------------------------------------------------

TEST(KuLog, FormatLineByFlags)
{
    // A log that was never initialised can still format lines.
    KuLog log;
    KuLogRecordHeader record = makeRecord(2, "text");
    record.threadId = 1234;
    record.time.tm_hour = 14;
    record.time.tm_min = 3;
    record.time.tm_sec = 7;
    record.module = "";
    // Each case sets level, channel and module, then formats with explicit flags, leaving the
    // log's own flags aside.
    const struct
    {
        int32_t level;
        uint32_t channel;
        const char* module;
        uint32_t flags;
        const char* expected;
    } cases[] = {
        {2, 0, "", 0, "text\n"},
        {2, 0, "", KULOG_FORMAT_THREAD, "<T1234> text\n"},
        {2, 0, "", KULOG_FORMAT_MODULE, "text\n"},
        {2, 0, "", KULOG_FORMAT_LEVEL | KULOG_FORMAT_MODULE | KULOG_FORMAT_TIME,
         "<I/14:03:07> text\n"},
        {2, 0, "cam", 15, "<I/14:03:07/cam/T1234> text\n"},
        {1, 0, "", KULOG_FORMAT_LEVEL, "<D> text\n"},
        {1, 9, "", KULOG_FORMAT_LEVEL, "<D9> text\n"},
        {1, 26, "", KULOG_FORMAT_LEVEL, "<D1a> text\n"},
        {3, 26, "", KULOG_FORMAT_LEVEL, "<W> text\n"},
        {4, 0, "", KULOG_FORMAT_LEVEL, "<E> text\n"},
        {5, 0, "", KULOG_FORMAT_LEVEL | KULOG_FORMAT_THREAD, "<A/T1234> text\n"},
        {7, 0, "", KULOG_FORMAT_LEVEL, "<?> text\n"},
        {100, 0, "", 15, ""},
        // The log's own flags (none yet); never a prefix for raw lines.
        {2, 0, "", KULOG_FORMAT_DEFAULT, "text\n"},
    };
    // The failure message names the level and flags of the case that went wrong.
    for (const auto& c : cases) {
        record.level = c.level;
        record.channel = c.channel;
        record.module = c.module;
        EXPECT_EQ(log.formatLine(record, c.flags), c.expected) << c.level << " " << c.flags;
    }
    // Each enable returns the log's whole flag set: the level letter alone is 1, and adding the
    // module name gives 9.
    EXPECT_EQ(log.enableLevelLetterFormat(), 1u);
    EXPECT_EQ(log.enableModuleNameFormat(), 9u);
    record.level = 2;
    record.module = "cam";
    // With the log's own flags, level, module and the two flags just enabled give "<I/cam>".
    EXPECT_EQ(log.formatLine(record, KULOG_FORMAT_DEFAULT), "<I/cam> text\n");
    record.level = 7;
    // Raw lines never get a prefix from the log's own flags, though an explicit flag set gives
    // "<?>".
    EXPECT_EQ(log.formatLine(record, KULOG_FORMAT_DEFAULT), "text\n");
}

// ---- init and the file sink ----------------------------------------------------------------------

TEST(KuLog, FileGetsPrefixedLinesAndEndsWithEof)
{
    // The file is checked line by line after the log is destroyed, so the closing "(EOF)" has been
    // written.
    TempDir dir;
    const std::string path = dir.file("zelbrisko.log");
    auto log = std::make_unique<KuLog>();
    Capture capture;
    capture.attach(*log, 1);
    // A line dispatched before init reaches neither the file nor the listener; the first record
    // Capture sees is the init line.
    log->dispatchLine(makeRecord(2, "before init")); // dropped
    // Arguments: path, file level 2, console and message box at 6 (off), no append, a title, and
    // module "cam".
    log->init(path, 2, 6, 6, false, "Zelbart Brisko - Error", "cam");
    EXPECT_EQ(log->enableLevelLetterFormat(), 1u);
    EXPECT_EQ(log->enableModuleNameFormat(), 9u);
    // The header adds time stamps to the flags: 1 | 8 became 11.
    log->writeFileHeader();
    EXPECT_EQ(log->getFormatFlags(), 11u);
    // Level 1 is below the file level 2, so only levels 2 to 5 are written.
    for (int level : {1, 2, 3, 4, 5}) {
        const std::string text = "level " + std::to_string(level);
        KuLogRecordHeader record = makeRecord(level, text.c_str());
        record.module = "cam"; // a prepared record carries its module
        log->dispatchLine(record);
    }
    // Flushed lines are on disk before the log is closed.
    log->flush();
    const std::string flushed = readFile(path);
    EXPECT_NE(flushed.find("level 5\n"), std::string::npos);
    KuLogRecordHeader last = makeRecord(4, "after the flush");
    last.module = "cam";
    log->dispatchLine(last);
    // Destroying the log writes the rest and the closing "(EOF)".
    log.reset();

    // The init line reached the listener but not the file.
    ASSERT_FALSE(capture.records.empty());
    EXPECT_EQ(capture.records[0].text, "(KuLog::init logfile \"" + path + "\")");
    EXPECT_EQ(capture.records[0].level, 2);
    EXPECT_EQ(capture.records[0].module, "cam");

    const std::vector<std::string> lines = splitLines(readFile(path));
    // Seven lines: the header, levels 2 to 5, "after the flush" and "(EOF)".
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[0].find("> logfile date time: "), std::string::npos);
    const std::vector<std::string> texts = {"level 2", "level 3", "level 4", "level 5",
                                            "after the flush"};
    // Letters of the file lines after the header: levels 2, 3, 4, 5 and the level-4 line after the
    // flush.
    const std::string letters = "IWEAE";
    // The final "(EOF)" carries no prefix and is left out of the loop.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(lines[i], m, kPrefixedLine)) << lines[i];
        // Group 1 of kPrefixedLine is the module part.
        EXPECT_EQ(m[1].str(), "/cam") << lines[i];
        if (i >= 1) {
            // lines[i][1] is the level letter that follows '<'.
            EXPECT_EQ(lines[i][1], letters[i - 1]);
            EXPECT_EQ(m.suffix().str(), texts[i - 1]);
        }
    }
    EXPECT_EQ(lines.back(), "(EOF)");
}

// Each case gets a fresh directory and log, and the file level 1 lets every level in.
TEST(KuLog, FileIsLiveWhileTheProgramRuns)
{
    // A warning or worse is on disk when the call returns; other lines follow within the flush
    // interval, with no further line and no flush record to push them.
    struct Case
    {
        int level;
        bool atOnce;
    } cases[] = {{2, false}, {1, false}, {3, true}, {4, true}, {5, true}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("live.log");
        KuLog log;
        log.init(path, 1, 6, 6, false, "", "");
        const std::string text = "line of level " + std::to_string(c.level);
        log.dispatchLine(makeRecord(c.level, text.c_str()));
        if (c.atOnce) {
            // Levels 3 to 5 are written before dispatchLine returns, so the file is checked at
            // once.
            EXPECT_EQ(readFile(path), text + "\n") << c.level;
            continue;
        }
        std::string content;
        // Lower levels arrive later; waitUntil polls until readFile stops returning an empty
        // string.
        zeltest::waitUntil([&] { return !(content = readFile(path)).empty(); });
        EXPECT_EQ(content, text + "\n") << c.level;
    }
}

TEST(KuLog, AppendKeepsEarlierContent)
{
    TempDir dir;
    const std::string path = dir.file("a.log");
    std::ofstream(path) << "earlier\n";
    {
        KuLog log;
        // Appending keeps what was in the file and adds the new line and "(EOF)".
        log.init(path, 1, 6, 6, true, "", "");
        log.dispatchLine(makeRecord(2, "appended"));
    }
    EXPECT_EQ(readFile(path), "earlier\nappended\n(EOF)\n");
    {
        KuLog log;
        // A run without append, alone with the file, truncates it; this run logs nothing, so only
        // "(EOF)" remains.
        log.init(path, 1, 6, 6, false, "", "");
    }
    EXPECT_EQ(readFile(path), "(EOF)\n");
}

// A second log on the file while the first still writes it (as a second instance of the program
// starts): the first's lines stay, and both runs' lines follow whole, with no hole of zero bytes.
TEST(KuLog, ASecondRunNeverWipesTheLogOfARunningOne)
{
    TempDir dir;
    const std::string path = dir.file("shared.log");
    {
        KuLog first;
        first.init(path, 1, 6, 6, false, "", "");
        first.dispatchLine(makeRecord(3, "first begins"));
        {
            KuLog second;
            // Opening without append while first still writes must not truncate the file.
            second.init(path, 1, 6, 6, false, "", "");
            second.dispatchLine(makeRecord(3, "second begins"));
            // Warnings go to disk at once, so the file's line order matches this order of calls.
            first.dispatchLine(makeRecord(3, "first goes on"));
        }
        first.dispatchLine(makeRecord(3, "first ends"));
    }
    EXPECT_EQ(readFile(path), "first begins\nsecond begins\nfirst goes on\n(EOF)\nfirst ends\n(EOF)\n");
    // once nobody writes it, the next run starts it anew
    {
        // No log has the file open now, so this run truncates it.
        KuLog next;
        next.init(path, 1, 6, 6, false, "", "");
        next.dispatchLine(makeRecord(3, "next"));
    }
    EXPECT_EQ(readFile(path), "next\n(EOF)\n");
}

// Runs that come and go over one another, each starting while the one before still writes and
// that one then ending: no run is ever alone with the file, so none empties it, however many come.
// Once the last has ended, the next run starts the file anew.
TEST(KuLog, NoRunEmptiesTheLogWhileAnotherStillWritesIt)
{
    TempDir dir;
    const std::string path = dir.file("shared.log");
    std::string expected;
    std::unique_ptr<KuLog> running;
    // Each run opens the file while the one before it is still running, and only then is the
    // earlier one closed.
    for (int run = 0; run < 4; ++run) {
        auto next = std::make_unique<KuLog>();
        next->init(path, 1, 6, 6, false, "", "");
        const std::string line = "run " + std::to_string(run);
        next->dispatchLine(makeRecord(3, line.c_str()));
        expected += line + "\n";
        // Closing the previous run appends its "(EOF)" after the new run's first line: run 0, run
        // 1, "(EOF)", run 2, "(EOF)", run 3, "(EOF)".
        if (running) {
            running.reset();
            expected += "(EOF)\n";
        }
        running = std::move(next);
    }
    running->dispatchLine(makeRecord(3, "the last goes on"));
    running.reset();
    expected += "the last goes on\n(EOF)\n";
    EXPECT_EQ(readFile(path), expected);
    {
        KuLog alone;
        // No run is left, so this one truncates.
        alone.init(path, 1, 6, 6, false, "", "");
        alone.dispatchLine(makeRecord(3, "alone"));
    }
    EXPECT_EQ(readFile(path), "alone\n(EOF)\n");
}

TEST(KuLog, InitTwiceThrows)
{
    TempDir dir;
    KuLog log;
    log.init(dir.file("x.log"), 1, 6, 6, false, "", "");
    try {
        // The second init throws a KxBase with this message and creates no y.log.
        log.init(dir.file("y.log"), 1, 6, 6, false, "", "");
        FAIL() << "second init accepted";
    } catch (const KxBase& e) {
        EXPECT_STREQ(e.what(), "KuLog::init called twice during program execution!");
    }
    EXPECT_FALSE(fs::exists(dir.file("y.log")));
}

TEST(KuLog, UnopenableFileSwitchesFileOutputOff)
{
    TempDir dir;
    // The directory "missing" does not exist, so the file cannot be opened.
    const std::string path = dir.file("missing/zelbrisko.log");
    KuLog log;
    Capture capture;
    capture.attach(log, 1);
    log.init(path, 1, 6, 6, false, "", "");
    // The failure is reported as one level-4 record to listeners, and no file is made.
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].level, 4);
    EXPECT_EQ(capture.records[0].text,
              "Error opening logfile <" + path + "> - logfile output DISABLED");
    EXPECT_FALSE(fs::exists(path));
}

TEST(KuLog, SymbolicLinkAtTheLogPathIsRefused)
{
    TempDir dir;
    const std::string victim = dir.file("victim.txt");
    std::ofstream(victim) << "keep me\n";
    const std::string path = dir.file("zelbrisko.log");
    // The log path is a symbolic link to an existing file.
    fs::create_symlink(victim, path);
    {
        KuLog log;
        Capture capture;
        capture.attach(log, 4);
        log.init(path, 1, 6, 6, false, "", "");
        ASSERT_EQ(capture.records.size(), 1u);
        EXPECT_EQ(capture.records[0].text,
                  "Error opening logfile <" + path + "> - logfile output DISABLED");
        // The log writes nowhere after refusing the link, so the linked file keeps its content.
        log.dispatchLine(makeRecord(4, "not into the victim"));
    }
    EXPECT_EQ(readFile(victim), "keep me\n");
}

TEST(KuLog, FileLevelOffOpensNothingAndReportsNothing)
{
    TempDir dir;
    const std::string path = dir.file("off.log");
    KuLog log;
    Capture capture;
    capture.attach(log, 1);
    // A file level of 6 opens nothing and reports no error; listeners still get every line.
    log.init(path, 6, 6, 6, false, "", "");
    log.dispatchLine(makeRecord(5, "alert"));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"alert"});
    EXPECT_FALSE(fs::exists(path));
}

TEST(KuLog, WantsOnlyLevelsThatReachASink)
{
    TempDir dir;
    KuLog log;
    // Before init no level reaches any sink.
    for (int level = 0; level <= 7; ++level)
        EXPECT_FALSE(log.wantsLevel(level)) << "before init, level " << level;
    // File from 3, console off, message box from 5.
    log.init(dir.file("w.log"), 3, 6, 5, false, "", "");
    // One character per level from 1 to 7, '1' when the log wants it.
    const auto wanted = [&log] {
        std::string result;
        for (int level = 1; level <= 7; ++level)
            result += log.wantsLevel(level) ? '1' : '0';
        return result;
    };
    // File from 3 (level 6 only in principle: no stream of level 6 writes); the message box at 5
    // adds nothing new.
    EXPECT_EQ(wanted(), "0011110");
    {
        Capture info;
        info.attach(log, 2);
        Capture raw;
        raw.attach(log, 7);
        // The info listener adds level 2, and the raw listener adds 7.
        EXPECT_EQ(wanted(), "0111111");
    }
    // Once both Captures are gone their levels are no longer wanted.
    EXPECT_EQ(wanted(), "0011110");
}

// ---- the console ---------------------------------------------------------------------------------

TEST(KuLog, ConsoleWithoutTerminalIsPlain)
{
    TempDir dir;
    std::string console;
    {
        KuLog log;
        // The level letter also prefixes console lines.
        log.enableLevelLetterFormat();
        StderrCapture capture(dir.file("stderr.txt"));
        log.init(dir.file("c.log"), 6, 2, 6, false, "", "");
        for (int level : {1, 2, 3, 4, 5, 7})
            log.dispatchLine(makeRecord(level, "line"));
        log.flush();
        console = capture.finish();
    }
    // stderr is a plain file, so no colour codes appear.
    EXPECT_EQ(console, "<I> line\n<W> line\n<E> line\n<A> line\n");
}

namespace {

// A pseudo terminal as fd 2 for the scope; what the log writes is read from the master side.
class PtyStderr
{
public:
    // Opens a pseudo terminal and makes its slave side fd 2, restoring the old stderr on
    // destruction.
    PtyStderr()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            throw std::runtime_error("no pseudo terminal");
        const int slave = ::open(ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        tcgetattr(slave, &mode);
        // Raw mode stops the terminal turning "\n" into "\r\n", so the bytes read match what the
        // log wrote.
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        // The real stderr is kept for the destructor to put back.
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::close(slave);
    }
    ~PtyStderr()
    {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_master);
    }
    // Everything written so far, up to and including the marker.
    std::string readUntil(const std::string& marker)
    {
        std::string text;
        // Stops at the marker, on a poll timeout, or on a failed read, and returns what it has so
        // that a failed check shows the text.
        while (text.find(marker) == std::string::npos) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, zeltest::HANG_GUARD_MS) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    int m_master = -1;
    int m_saved = -1;
};

// Sets TERM for the scope and on destruction restores the earlier value, or removes TERM if there
// was none.
class ScopedTerm
{
public:
    explicit ScopedTerm(const char* value)
    {
        if (const char* old = std::getenv("TERM")) {
            m_had = true;
            m_old = old;
        }
        setenv("TERM", value, 1);
    }
    ~ScopedTerm()
    {
        if (m_had)
            setenv("TERM", m_old.c_str(), 1);
        else
            unsetenv("TERM");
    }

private:
    bool m_had = false;
    std::string m_old;
};

} // namespace

TEST(KuLog, ConsoleOnATerminalIsColoured)
{
    TempDir dir;
    KuLog log;
    PtyStderr pty;
    // Console from level 1, file and box off.
    log.init(dir.file("c.log"), 6, 1, 6, false, "", "");
    {
        // TERM is changed after init and still changes the output, so it is read when lines are
        // written.
        ScopedTerm term("xterm");
        for (int level : {1, 2, 3, 4, 5})
            log.dispatchLine(makeRecord(level, ("L" + std::to_string(level)).c_str()));
        log.dispatchLine(makeRecord(2, "end"));
        // ANSI colours: debug green (32), info plain, warning bright yellow (93), error and alert
        // bright red (91), each closed with a reset (0).
        EXPECT_EQ(pty.readUntil("end\n"), "\x1b[32mL1\x1b[0m\nL2\n\x1b[93mL3\x1b[0m\n"
                                          "\x1b[91mL4\x1b[0m\n\x1b[91mL5\x1b[0m\nend\n");
    }
    {
        // With TERM=dumb the same terminal gets plain text.
        ScopedTerm term("dumb");
        log.dispatchLine(makeRecord(4, "plain"));
        EXPECT_EQ(pty.readUntil("plain\n"), "plain\n");
    }
}

// ---- listeners -----------------------------------------------------------------------------------

TEST(KuLog, ListenersByLevelInRegistrationOrder)
{
    struct Order
    {
        std::vector<std::string> calls;
        static void first(const KuLogRecordHeader* r, void* user)
        {
            static_cast<Order*>(user)->calls.push_back(std::string("first:") + r->text);
        }
        static void second(const KuLogRecordHeader* r, void* user)
        {
            static_cast<Order*>(user)->calls.push_back(std::string("second:") + r->text);
        }
    };
    TempDir dir;
    KuLog log;
    log.init(dir.file("l.log"), 6, 6, 6, false, "", "");
    Order order;
    KuLogListenerHandle warnings;
    KuLogListenerHandle all;
    // Handles join the listener list in registration order; warnings from level 3, all from 1.
    log.addListener(warnings, &Order::first, 3, &order);
    log.addListener(all, &Order::second, 1, &order);
    EXPECT_EQ(warnings.getLog(), &log);
    // Only all wants level 2: "second:i".
    log.dispatchLine(makeRecord(2, "i"));
    log.dispatchLine(makeRecord(3, "w"));
    // Registering a handle again moves it to the end.
    log.addListener(warnings, &Order::first, 1, &order);
    log.dispatchLine(makeRecord(1, "d"));
    // removeListener is static and needs only the handle, whose getLog then reads null.
    KuLog::removeListener(all);
    EXPECT_EQ(all.getLog(), nullptr);
    // After the removal only first is left: "first:a".
    log.dispatchLine(makeRecord(5, "a"));
    EXPECT_EQ(order.calls, (std::vector<std::string>{"second:i", "first:w", "second:w", "second:d",
                                                      "first:d", "first:a"}));
}

TEST(KuLog, DestroyedLogClearsItsHandles)
{
    auto log = std::make_unique<KuLog>();
    Capture capture;
    capture.attach(*log, 1);
    EXPECT_EQ(capture.handle.getLog(), log.get());
    log.reset();
    EXPECT_EQ(capture.handle.getLog(), nullptr);
    // The handle was cleared when the log was destroyed, so unregister finds no log.
    capture.handle.unregister(); // nothing to do, the log is gone
}

TEST(KuLog, FlushRecordSkipsConsoleAndRawListeners)
{
    TempDir dir;
    KuLog log;
    Capture normal;
    normal.attach(log, 1);
    Capture raw;
    raw.attach(log, 7);
    log.init(dir.file("f.log"), 1, 1, 6, false, "", "");
    // The init line is dropped, so only the flush record is left to check.
    normal.records.clear();
    StderrCapture console(dir.file("stderr.txt"));
    log.flush();
    // The flush record writes nothing to the console.
    EXPECT_EQ(console.finish(), "");
    ASSERT_EQ(normal.records.size(), 1u);
    EXPECT_EQ(normal.records[0].level, 100);
    // Ordinary listeners get it as level 100 with empty text; the raw listener gets nothing.
    EXPECT_EQ(normal.records[0].text, "");
    EXPECT_TRUE(raw.records.empty());
}

TEST(KuLog, HeaderLineCarriesTheStandardUtcOffset)
{
    // POSIX TZ strings give the offset west of UTC, so "CET-1" is UTC+1; the header shows the
    // standard offset even for zones with a summer rule, and half hours as decimals, e.g. 5:30 as
    // 5.5.
    const struct
    {
        const char* tz;
        const char* suffix;
    } cases[] = {{"UTC0", " (GMT+0)"}, {"CET-1CEST,M3.5.0,M10.5.0/3", " (GMT+1)"},
                 {"IST-5:30", " (GMT+5.5)"}, {"EST5EDT", " (GMT-5)"}};
    // The earlier TZ, or its absence, is kept so it can be put back for later tests.
    const std::string oldTz = std::getenv("TZ") ? std::getenv("TZ") : "";
    const bool hadTz = std::getenv("TZ") != nullptr;
    TempDir dir;
    KuLog log;
    Capture capture;
    // The header is an info record, and a level-2 listener sees it even with the file off.
    capture.attach(log, 2);
    log.init(dir.file("h.log"), 6, 6, 6, false, "", "");
    const std::regex header(
        R"(^logfile date time: \d{4}-\d\d-\d\d, \d\d:\d\d:\d\d \(GMT[-+][0-9.]+\)$)");
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        // tzset makes the local-time functions take up the new TZ.
        tzset();
        capture.records.clear();
        // writeFileHeader can be called again, and each call sends one header record.
        log.writeFileHeader();
        ASSERT_EQ(capture.records.size(), 1u);
        const std::string& text = capture.records[0].text;
        EXPECT_TRUE(std::regex_match(text, header)) << text;
        EXPECT_EQ(text.substr(text.size() - std::strlen(c.suffix)), c.suffix) << c.tz;
    }
    if (hadTz)
        setenv("TZ", oldTz.c_str(), 1);
    else
        unsetenv("TZ");
    // Undoes the zone change for the rest of the process.
    tzset();
    // Writing a header turns the time stamp on in the log's flags.
    EXPECT_EQ(log.getFormatFlags() & KULOG_FORMAT_TIME, KULOG_FORMAT_TIME);
}

// ---- the message box -----------------------------------------------------------------------------

TEST(KuLog, MessageBoxIsPresentedWithoutTheLogLocked)
{
    struct Box
    {
        int level;
        std::string title;
        std::string text;
        bool otherThreadLogged;
    };
    std::vector<Box> boxes;
    TempDir dir;
    KuLog log;
    Capture capture;
    capture.attach(log, 1);
    // The presenter is process-wide and set before init; it is reset to null at the end so later
    // tests get the default.
    KuLog::setMessageBoxPresenter([&](int level, const std::string& title, const std::string& text) {
        // A presenter that waits for another thread which logs (a GUI thread, say).
        const bool logged = finishesWithin([&log] { log.dispatchLine(makeRecord(2, "gui")); });
        boxes.push_back(Box{level, title, text, logged});
    });
    // Boxes from level 4; file and console off.
    log.init(dir.file("m.log"), 6, 6, 4, false, "Zelbart Brisko - Error", "");
    // Level 3 is below the box level and gets no box.
    log.dispatchLine(makeRecord(3, "warning only"));
    log.dispatchLine(makeRecord(4, "error"));
    KuLogRecordHeader noText = makeRecord(5, nullptr);
    noText.text = nullptr;
    log.dispatchLine(noText);
    // The flush supplies the final empty record in the expected list.
    log.flush();
    KuLog::setMessageBoxPresenter(nullptr);

    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].level, 4);
    EXPECT_EQ(boxes[0].title, "Zelbart Brisko - Error");
    EXPECT_EQ(boxes[0].text, "error");
    EXPECT_TRUE(boxes[0].otherThreadLogged);
    EXPECT_EQ(boxes[1].level, 5);
    // A record without text is shown as "(no information)".
    EXPECT_EQ(boxes[1].text, "(no information)");
    EXPECT_TRUE(boxes[1].otherThreadLogged);
    // Every other sink had the line before the box was shown.
    const std::vector<std::string> texts = capture.texts();
    // Each line reaches the listener before its box: "error", then the box's "gui"; the textless
    // alert as "", its box's "gui", and the flush record as "".
    EXPECT_EQ(texts, (std::vector<std::string>{"warning only", "error", "gui", "", "gui", ""}));
}

TEST(KuLog, DefaultMessageBoxWritesToStderr)
{
    TempDir dir;
    StderrCapture console(dir.file("stderr.txt"));
    {
        KuLog log;
        // Without a presenter a box goes to stderr as "title: text"; the box level is 5, so the
        // level-4 line makes none.
        log.init(dir.file("m.log"), 6, 6, 5, false, "Zelbart Brisko - Error", "");
        log.dispatchLine(makeRecord(4, "no box"));
        log.dispatchLine(makeRecord(5, "fatal"));
    }
    // The console is off, so the box text is the only output.
    EXPECT_EQ(console.finish(), "Zelbart Brisko - Error: fatal\n");
}

// ---- KuSafeGlobalInstance ------------------------------------------------------------------------

namespace {

struct Lazy
{
    // Counts constructions, so the test can see when and how often the instance is built.
    static inline int constructed = 0;
    Lazy() { ++constructed; }
    int value = 17;
};

} // namespace

TEST(KuSafeGlobalInstance, BuiltOnFirstAccessOnce)
{
    // Nothing else in this binary touches Lazy, so the count is still 0 here.
    EXPECT_EQ(Lazy::constructed, 0);
    Lazy* first = KuSafeGlobalInstance<Lazy>::get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Lazy::constructed, 1);
    // instance() and get() hand out the same object, built once.
    EXPECT_EQ(&KuSafeGlobalInstance<Lazy>::instance(), first);
    EXPECT_EQ(KuSafeGlobalInstance<Lazy>::instance().value, 17);
    EXPECT_EQ(Lazy::constructed, 1);
    // The log's own instance and get agree in the same way.
    EXPECT_EQ(&KuLog::instance(), KuLog::get());
}

// ---- the process log from static initialisation to process exit ----------------------------------
//
// The test below runs this binary again with ZEL_KULOG_CHILD_DIR set. The child does its work in a
// static initialiser (so the level streams are used before main) and leaves through exit(), which
// destroys the log and then the probe that was built before it.

namespace {

struct ChildObject
{
    // Read by ExitProbe after exit has destroyed the instance.
    static inline int destroyed = 0;
    ~ChildObject() { ++destroyed; }
};

struct ExitProbe
{
    std::string dir;
    KuLogListenerHandle handle;

    // Does nothing; registering it only gives the handle a log whose clearing can be checked.
    static void listen(const KuLogRecordHeader*, void*) {}

    ~ExitProbe()
    {
        std::ostringstream out;
        out << "log " << (KuLog::get() ? "present" : "null") << "\n";
        // instance() after the log is destroyed is expected to throw a KxBase, not to rebuild the
        // log.
        try {
            KuLog::instance();
            out << "instance returned\n";
        } catch (const KxBase& e) {
            out << "instance threw " << e.what() << "\n";
        }
        out << "object " << (KuSafeGlobalInstance<ChildObject>::get() ? "present" : "null")
            << " destroyed " << ChildObject::destroyed << "\n";
        out << "handle " << (handle.getLog() ? "set" : "cleared") << "\n";
        out << "channel 9 " << (KuLog::isDebugChannelEnabled(9) ? "on" : "off") << "\n";
        // Logging after the log is gone must return without harm, so "logged after exit" gets
        // written.
        kuLogE << "after the log is gone" << KuLogStream::endLine;
        kuLogA.printf("after the log is gone %d", 2);
        out << "logged after exit\n";
        std::ofstream(dir + "/probe.txt") << out.str();
    }
};

void childWork(const std::string& dir)
{
    // Static locals are destroyed in reverse order of construction, so the probe, built first, is
    // destroyed after ChildObject and the log.
    static ExitProbe probe; // built before the log, so destroyed after it
    probe.dir = dir;
    // Built after the probe, so it is already destroyed, count 1, when the probe's destructor
    // runs.
    KuSafeGlobalInstance<ChildObject>::get();

    // This first use of a stream creates the process log.
    kuLogI << "before init" << KuLogStream::endLine; // created the log; the line is lost
    KuLog& log = KuLog::instance();
    log.init(dir + "/zelbrisko.log", 1, 6, 6, false, "Zelbart Brisko - Error", "cam");
    log.enableLevelLetterFormat();
    log.enableModuleNameFormat();
    log.writeFileHeader();
    KuLog::enableDebugChannel(9);
    // Level 4; only getLog of the handle is checked at exit.
    log.addListener(probe.handle, &ExitProbe::listen, 4, nullptr);
    kuLogI << "Zelbart Brisko" << KuLogStream::endLine;

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each of four threads writes 60 lines, cycling through six kinds: debug on channel 0, on
        // enabled channel 9, warning, error printf, debug on channel 26, which is not enabled, and
        // raw.
        threads.emplace_back([t] {
            for (int i = 0; i < 60; ++i) {
                switch (i % 6) {
                case 0: kuLogD << "worker " << t << " line " << i << " debug" << KuLogStream::endLine; break;
                case 1: kuLogD.channel(9) << "worker " << t << " line " << i << " channel" << KuLogStream::endLine; break;
                case 2: kuLogW << "worker " << t << " line " << i << " warning" << KuLogStream::endLine; break;
                case 3: kuLogE.printf("worker %d line %d printf", t, i); break;
                case 4: kuLogD.channel(26) << "worker " << t << " line " << i << " hidden" << KuLogStream::endLine; break;
                default: kuLogRaw << "worker " << t << " line " << i << " raw" << KuLogStream::endLine; break;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The last line is an alert, so it is on disk at once.
    kuLogA << "last line" << KuLogStream::endLine;
}

// Runs during static initialisation: in the spawned child it does its work and leaves with exit(0)
// before main; in the parent it yields false.
const bool g_childDone = [] {
    if (const char* dir = std::getenv("ZEL_KULOG_CHILD_DIR")) {
        childWork(dir);
        // exit runs the static destructors, which close the log with "(EOF)" and then run
        // ExitProbe.
        std::exit(0);
    }
    return false;
}();

int runChild(const std::string& dir)
{
    // The strings stay alive in env while envp points into them.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back("ZEL_KULOG_CHILD_DIR=" + dir);
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // /proc/self/exe runs this same binary again.
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    pid_t pid = 0;
    // Returns -1 if the spawn fails, otherwise the waitpid status for WIFEXITED and WEXITSTATUS to
    // read.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

TEST(KuLogProcess, LinesFromStaticInitToExitEndWithEof)
{
    // Confirms this is the parent, where the child branch did not run.
    ASSERT_FALSE(g_childDone);
    TempDir dir;
    const int status = runChild(dir.path());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const std::vector<std::string> lines = splitLines(readFile(dir.file("zelbrisko.log")));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "(EOF)");
    // The header is an info line carrying the time stamp and the "cam" module.
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^<I/\d\d:\d\d:\d\d/cam> logfile date time: )")))
        << lines[0];

    // Only debug on channels 0 and 9, warnings and printf errors reach the file: 4 threads × 40
    // lines gives 160 entries, plus the info line and the alert.
    std::set<std::string> expected;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 60; ++i) {
            const std::string id = "worker " + std::to_string(t) + " line " + std::to_string(i);
            switch (i % 6) {
            case 0: expected.insert("D|" + id + " debug"); break;
            case 1: expected.insert("D9|" + id + " channel"); break;
            case 2: expected.insert("W|" + id + " warning"); break;
            case 3: expected.insert("E|" + id + " printf"); break;
            // i % 6 of 4 (channel 26, not enabled) and 5 (raw) never reach the file.
            default: break;
            }
        }
    }
    expected.insert("I|Zelbart Brisko");
    expected.insert("A|last line");

    std::set<std::string> seen;
    const std::regex letterAndText(R"(^<([ADEIW][0-9a-f]*)/\d\d:\d\d:\d\d/cam> (.*)$)");
    // Skips the header and the final "(EOF)".
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], kPrefixedLine)) << lines[i];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, letterAndText)) << lines[i];
        // insert fails on a repeated line, so every line must appear once.
        EXPECT_TRUE(seen.insert(m[1].str() + "|" + m[2].str()).second) << lines[i];
    }
    EXPECT_EQ(seen, expected);

    // When the probe ran, the log was gone and instance() threw, ChildObject had been destroyed,
    // the handle was cleared and channel 9 was off.
    EXPECT_EQ(readFile(dir.file("probe.txt")),
              "log null\n"
              "instance threw KuSafeGlobalInstance: reference to invalid global object\n"
              "object null destroyed 1\n"
              "handle cleared\n"
              "channel 9 off\n"
              "logged after exit\n");
}
