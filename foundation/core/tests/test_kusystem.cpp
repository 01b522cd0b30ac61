/*
 * Unit tests for the timer, sleep, thread id, random generator, date record, path and string
 * helpers, and the sleep hook. Tests that depend on the local zone set TZ through ScopedTimeZone
 * for their own scope. makeDate builds a KuDateTime by writing straight into its std::tm, with
 * tm_isdst set to -1 so that conversion decides daylight saving itself. The sleep-hook test keeps
 * its calls in a file-scope vector that it clears first, and it removes the hook at its end so
 * that later tests sleep for real.
 */
#include "foundation/core/kudatetime.h"
#include "foundation/files/kupath.h"
#include "foundation/core/kurandom.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kutimer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sets TZ for the scope of a test and restores the previous value.
class ScopedTimeZone
{
public:
    // Remembers whether TZ existed at all and not just its value, so that the destructor can unset
    // an absent TZ instead of leaving it set to an empty string.
    explicit ScopedTimeZone(const char* tz)
    {
        if (const char* old = std::getenv("TZ")) {
            m_had = true;
            m_old = old;
        }
        setenv("TZ", tz, 1);
        // setenv alone leaves the C library's zone as it was; tzset makes later localtime and
        // mktime calls use the new TZ.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        // Same reason on the way out: without tzset, the next test would still convert times with
        // this test's zone.
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

// Fields go in std::tm form, with the year counted from 1900 and the month from 0, so
// makeDate(2011, 1, 7, ...) stores tm_year 111 and tm_mon 0.
KuDateTime makeDate(int year, int month, int day, int hour, int minute, int second,
                    uint32_t zone = KuDateTime::LOCAL)
{
    KuDateTime date(zone);
    // getrTime returns a writable reference to the record's own std::tm, so these assignments
    // change date itself.
    std::tm& t = date.getrTime();
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return date;
}

} // namespace

// ---- timer ---------------------------------------------------------------------------------------

TEST(KuTimer, ElapsedAtIgnoresTheStoppedState)
{
    KuTimer timer;
    // The counts are nanoseconds (frequency 1e9), so 2500000 counts before the start read as -2.5
    // ms and 1000000000 counts after it read as 1000 ms.
    EXPECT_EQ(timer.getFrequency(), 1000000000);
    const int64_t start = timer.getStartCount();
    EXPECT_EQ(timer.getElapsedMsAt(start), 0.0);
    EXPECT_DOUBLE_EQ(timer.getElapsedMsAt(start - 2500000), -2.5);
    EXPECT_DOUBLE_EQ(timer.getElapsedMsAt(start + 1000000000), 1000.0);
    // getElapsedMsAt measures from the start count to the given count whether the timer runs or
    // not, so the stop changes none of the results.
    timer.stop();
    EXPECT_EQ(timer.getElapsedMsAt(start), 0.0);
    EXPECT_DOUBLE_EQ(timer.getElapsedMsAt(start - 2500000), -2.5);
}

TEST(KuTimer, StoppedTimerIsFrozen)
{
    KuTimer timer;
    kuSleep(1);
    timer.stop();
    const double frozen = timer.getElapsedMs();
    EXPECT_GE(frozen, 1.0);
    kuSleep(1);
    EXPECT_EQ(timer.getElapsedMs(), frozen);
    // One interval has been timed, so the average equals the elapsed time.
    timer.stop(); // a second stop keeps the first stop count
    EXPECT_EQ(timer.getElapsedMs(), frozen);
    EXPECT_EQ(timer.getAverageMs(), frozen);
}

TEST(KuTimer, RestartWhileStoppedLeavesNoInterval)
{
    KuTimer timer;
    timer.stop();
    timer.restart();
    // With no interval timed, the average is reported as 0.
    EXPECT_EQ(timer.getElapsedMs(), 0.0);
    EXPECT_EQ(timer.getAverageMs(), 0.0);
    // Resuming counts one interval again.
    timer.resume();
    kuSleep(1);
    timer.stop();
    EXPECT_GT(timer.getElapsedMs(), 0.0);
    EXPECT_EQ(timer.getAverageMs(), timer.getElapsedMs());
}

TEST(KuTimer, RestartWhileRunningKeepsRunning)
{
    KuTimer timer;
    // Calling restart on a running timer keeps it running, so the sleep is counted.
    timer.restart();
    kuSleep(1);
    EXPECT_GE(timer.getElapsedMs(), 1.0);
    EXPECT_GT(timer.getAverageMs(), 0.0);
}

TEST(KuTimer, ResumeAddsAnIntervalAndSkipsTheStoppedTime)
{
    KuTimer timer;
    timer.stop();
    const double first = timer.getElapsedMs();
    const int64_t start = timer.getStartCount();
    kuSleep(5); // stopped time, not counted: the start count moves forward by it
    timer.resume();
    // At the 1e9 frequency, 5 * kuPerformanceFrequency() / 1000 is 5000000 counts, the least that
    // the start count must have moved.
    EXPECT_GE(timer.getStartCount() - start, 5 * kuPerformanceFrequency() / 1000);
    timer.stop();
    const double total = timer.getElapsedMs();
    EXPECT_GE(total, first);
    // The first stop and this one make two intervals, so the average is half of the total.
    EXPECT_EQ(timer.getAverageMs(), total / 2.0);
    // start() returns to one interval
    timer.start();
    timer.stop();
    EXPECT_EQ(timer.getAverageMs(), timer.getElapsedMs());
}

TEST(KuSystem, SleepWaitsAtLeastTheGivenTime)
{
    const int64_t before = kuPerformanceCounter();
    kuSleep(3);
    const int64_t after = kuPerformanceCounter();
    // Three milliseconds in counts: 3 * frequency / 1000, which is 3000000 at the 1e9 frequency.
    EXPECT_GE(after - before, 3 * kuPerformanceFrequency() / 1000);
}

TEST(KuSystem, ThreadIdIsTheKernelThreadId)
{
    // gettid returns the kernel's thread id, so the two must agree and must differ between
    // threads.
    EXPECT_EQ(kuCurrentThreadId(), static_cast<uint32_t>(gettid()));
    uint32_t other = 0;
    std::thread([&other] { other = kuCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, kuCurrentThreadId());
    // A forked child has a thread id of its own.
    const uint32_t parent = kuCurrentThreadId();
    const pid_t child = fork();
    // The child reports through its exit code, because expectations that fail in a forked process
    // never reach the parent's results; _exit skips the exit handlers and static destructors that
    // the child shares with the test run.
    if (child == 0)
        _exit(kuCurrentThreadId() == static_cast<uint32_t>(gettid()) && kuCurrentThreadId() != parent
                  ? 0
                  : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after WIFEXITED confirms a normal exit, so the two are
    // checked in that order.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- random generator ----------------------------------------------------------------------------

TEST(KuRandom, SeededWithTheTimeAtStart)
{
    // Re-seeded with time() during static initialisation: some second since then matches.
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    bool found = false;
    // Tries each second from now back through 3600 seconds. Engine equality compares the whole
    // state, so a match requires that nothing in this run has drawn a number from
    // kuRandomGenerator yet.
    for (uint32_t s = now; s + 3600 > now && !found; --s)
        found = std::mt19937(s) == kuRandomGenerator;
    EXPECT_TRUE(found);
    // 5489 is std::mt19937's default seed, so this rules out an engine that was never re-seeded.
    EXPECT_FALSE(std::mt19937(5489u) == kuRandomGenerator);
}

// ---- date and time -------------------------------------------------------------------------------

TEST(KuDateTime, TextForms)
{
    const KuDateTime date = makeDate(2011, 1, 7, 9, 5, 3);
    std::ostringstream text;
    text << date;
    // Stream output joins the date and time with ", ", and every field after the year is padded
    // with zeros to two digits.
    EXPECT_EQ(text.str(), "2011-01-07, 09:05:03");
    EXPECT_EQ(date.toDateString(), "2011-01-07");
    EXPECT_EQ(date.toTimeString(), "09:05:03");
    EXPECT_EQ(date.toFileNameString(), "2011-01-07_09-05-03");
    // The year has no width.
    EXPECT_EQ(makeDate(987, 12, 31, 23, 59, 58).toFileNameString(), "987-12-31_23-59-58");
}

TEST(KuDateTime, ConstructionClearsEveryField)
{
    const KuDateTime date(KuDateTime::GMT);
    EXPECT_EQ(date.getZone(), 1u);
    const std::tm& t = date.getTime();
    EXPECT_EQ(t.tm_sec + t.tm_min + t.tm_hour + t.tm_mday + t.tm_mon + t.tm_year + t.tm_wday +
                  t.tm_yday + t.tm_isdst,
              0);
    // With every field zero, the year adds 1900 and the month adds 1, but the day is shown as
    // stored, which gives 1900-01-00.
    EXPECT_EQ(date.toFileNameString(), "1900-01-00_00-00-00");
}

TEST(KuDateTime, SetFromTimeByZone)
{
    // POSIX form: one hour east of UTC in standard time, and one more hour during summer time.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::time_t summer = 1309424400; // 2011-06-30 09:00:00 UTC
    KuDateTime gmt(KuDateTime::GMT);
    gmt.setFromTime(summer);
    EXPECT_EQ(gmt.toFileNameString(), "2011-06-30_09-00-00");
    KuDateTime local(KuDateTime::LOCAL);
    local.setFromTime(summer);
    // The summer instant reads two hours later in this zone than in GMT.
    EXPECT_EQ(local.toFileNameString(), "2011-06-30_11-00-00");
    KuDateTime other(7);
    other.setFromTime(summer);
    // A zone code other than LOCAL or GMT leaves the record cleared.
    EXPECT_EQ(other.toFileNameString(), "1900-01-00_00-00-00");
}

TEST(KuDateTime, ToTimeRoundTripsInBothZones)
{
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    for (std::time_t t : {std::time_t(1294387503), std::time_t(1309424400)}) {
        KuDateTime local(KuDateTime::LOCAL);
        local.setFromTime(t);
        // Each instant must come back unchanged after setFromTime and then toTime, both in local
        // time and in GMT.
        EXPECT_EQ(local.toTime(), t);
        KuDateTime gmt(KuDateTime::GMT);
        gmt.setFromTime(t);
        EXPECT_EQ(gmt.toTime(), t);
    }
}

TEST(KuDateTime, UtcOffsetIgnoresDaylightSaving)
{
    const struct
    {
        const char* tz;
        int64_t seconds;
    } cases[] = {{"UTC0", 0}, {"CET-1CEST,M3.5.0,M10.5.0/3", 3600}, {"EST5EDT", -18000},
                 {"IST-5:30", 19800}};
    for (const auto& c : cases) {
        // Scoped inside the loop, so each case restores TZ before the next one sets its own.
        ScopedTimeZone tz(c.tz);
        EXPECT_EQ(kuUtcOffsetSeconds(), c.seconds) << c.tz;
    }
}

TEST(KuDateTime, LocalTimeNowFillsTheRecord)
{
    KuDateTime date = makeDate(2011, 1, 7, 9, 5, 3);
    const std::time_t before = std::time(nullptr);
    // Overwrites both the preset fields and the zone; the instant must fall between the two clock
    // readings around the call.
    kuLocalTimeNow(date, KuDateTime::GMT);
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(date.getZone(), 1u);
    EXPECT_GE(date.toTime(), before);
    EXPECT_LE(date.toTime(), after);
}

// ---- strings and paths ---------------------------------------------------------------------------

TEST(KuPath, MakePath)
{
    const struct
    {
        const char* a;
        const char* b;
        const char* c;
        const char* d;
        const char* expected;
    } cases[] = {
        {"C:/x/", "", "y", "", "C:/x/y"},
        {"C:", "y", "", "", "C:/y"},
        {"a\\", "b", "c", "d.txt", "a\\b/c/d.txt"},
        {"", "", "", "", ""},
        {"", "tmp", "", "f", "tmp/f"},
        {"/var/tmp", "zelbart/", "x.log", "", "/var/tmp/zelbart/x.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kuMakePath(c.a, c.b, c.c, c.d), c.expected) << c.a << "|" << c.b;
    EXPECT_EQ(kuMakePath("dir", "file"), "dir/file");
}

TEST(KuPath, ExtensionAndDirectory)
{
    EXPECT_EQ(kuFileExtension("archive.tar.gz"), "gz");
    EXPECT_EQ(kuFileExtension("README"), "");
    // The extension is the text after the last dot, so a trailing dot or no dot at all gives an
    // empty string.
    EXPECT_EQ(kuFileExtension("name."), "");
    EXPECT_EQ(kuDirectoryPart("a/b\\c"), "a/b");
    EXPECT_EQ(kuDirectoryPart("a\\b/c"), "a\\b");
    EXPECT_EQ(kuDirectoryPart("file"), "");
    // The cut is at the last separator of either kind, and a leading '/' with nothing before it
    // gives an empty directory.
    EXPECT_EQ(kuDirectoryPart("/file"), "");
}

TEST(KuPath, CaseAndNumbers)
{
    // Only ASCII letters change case; the byte above 0x7F passes through unchanged.
    EXPECT_EQ(kuToLower("AbC-1\xC4"), "abc-1\xC4");
    EXPECT_EQ(kuToUpper("AbC-1z"), "ABC-1Z");
    EXPECT_EQ(kuUIntToString(0), "0");
    EXPECT_EQ(kuUIntToString(4294967295u), "4294967295");
}

namespace {

// Lives at file scope so that recordSleep, a plain function pointer with no captures, can reach
// it.
std::vector<uint32_t> g_recordedSleeps;

void recordSleep(uint32_t milliseconds)
{
    g_recordedSleeps.push_back(milliseconds);
}

} // namespace

TEST(KuSleepHook, ReplacesTheSleepUntilRemoved)
{
    g_recordedSleeps.clear();
    // kuSetSleepHook returns the hook it replaces; nullptr means no hook was installed before.
    EXPECT_EQ(kuSetSleepHook(&recordSleep), nullptr);
    kuSleep(150);
    kuSleep(10);
    EXPECT_EQ(g_recordedSleeps, (std::vector<uint32_t>{150, 10}));
    // Removing the hook hands back the one that was installed and makes kuSleep sleep for real
    // again.
    EXPECT_EQ(kuSetSleepHook(nullptr), &recordSleep);
    kuSleep(1); // real again: not recorded
    EXPECT_EQ(g_recordedSleeps.size(), 2u);
}
