#pragma once
// Crash reports. A fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) is never turned into a C++
// exception: the handler describes it as KxWindowsException would, writes the crash report, restores
// the default action and re-raises the signal, so the process ends with it.
//
// Report file: <directory>/<prefix> <time>_<random>.dmp, the time in seconds since 1970 in upper-case
// hexadecimal (at least 4 digits), the random part the low byte of a draw of kuRandomGenerator (1 or 2
// upper-case hexadecimal digits). It is created exclusively with mode 0600 and never through a link;
// an existing name is retried with another random byte. The report is text: the fault's description,
// signal, fault address, thread, registers and a backtrace. Notices go to stderr, since the log's lock
// may be held by the faulting thread.

#include "foundation/log/kxwindowsexception.h"

#include <string>

class KuDebugHelpers
{
public:
    // Stores where reports go. The directory may hold "%NAME%" references; they are expanded now,
    // since nothing may allocate once a fault has happened. Reports stay disabled when the directory
    // cannot be expanded or the names would not fit the handler's buffers.
    static void enableCrashDumps(const std::string& directory, const std::string& prefix);
    static bool crashDumpsEnabled();

    // Installs the fatal-signal handlers (for the whole process) and an alternate signal stack for
    // the calling thread, so that its stack overflow is reported too.
    static void installSeTranslator();

    // Writes one report for the record (or, with null, a report without a fault) when reports are
    // enabled; async-signal-safe. Returns whether a report was written.
    static bool generateCrashDump(const KuFaultRecord* record);

    // The part of a report file name after the prefix and the space: "<time>_<random>.dmp".
    // Async-signal-safe; cut to capacity-1 characters, NUL-terminated; returns the length.
    static size_t formatDumpName(uint64_t time, uint8_t random, char* buffer, size_t capacity) noexcept;
};
