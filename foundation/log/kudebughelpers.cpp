/*
 * Turns fatal signals into crash reports. installSeTranslator sets one handler for SIGSEGV,
 * SIGBUS, SIGFPE, SIGILL and SIGTRAP. On the first fault it builds a KuFaultRecord from the signal
 * information, prints one line to stderr, writes a text report with registers and a backtrace into
 * a new file, and re-raises the signal with its default action. The report is written only after
 * enableCrashDumps has stored a directory and prefix, which it publishes through s_enabled.
 * generateCrashDump writes the same report without signal details.
 */
#include "foundation/log/kudebughelpers.h"

#include "foundation/core/kurandom.h"
#include "platform/environment.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

// Everything reached from the signal handler below is async-signal-safe: no allocation, no locks,
// no stdio; only write(), open(), close(), time(), gettid(), sigaction(), raise() and
// backtrace_symbols_fd() (backtrace() is loaded once at installation so that it does not allocate
// later).

namespace {

// Both sizes include the terminating zero, so copyText accepts at most 2047 and 511 characters.
constexpr size_t DIRECTORY_MAX = 2048;
constexpr size_t PREFIX_MAX = 512;
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

// Gets a '/' appended by enableCrashDumps unless it already ends with '/' or '\'; left empty, the
// file is created in the current directory.
char s_directory[DIRECTORY_MAX];   // expanded, ends with a separator unless empty
char s_prefix[PREFIX_MAX];
// Cleared before the texts are rewritten and set with release afterwards, so writeReport's acquire
// load only sees complete texts.
std::atomic<bool> s_enabled{false};
// The first handler claims it and it is never reset, so at most one report is attempted per
// process.
std::atomic<bool> s_handling{false};
// Stored by installSeTranslator; null means no walker is notified.
std::atomic<KuStackWalkerBaseWin32*> s_walker{nullptr};

// Collects text and writes it to a file descriptor in pieces.
class tWriter
{
public:
    // The buffer is written out when it fills, on flush() and in the destructor, so text reaches
    // the descriptor in add order.
    explicit tWriter(int fd) : m_fd(fd) {}
    ~tWriter() { flush(); }
    tWriter(const tWriter&) = delete;
    tWriter& operator=(const tWriter&) = delete;

    tWriter& add(const char* s)
    {
        while (*s) {
            if (m_length == sizeof m_buffer)
                flush();
            m_buffer[m_length++] = *s++;
        }
        return *this;
    }
    // Digits are produced least significant first, padded with zeros up to minDigits (at most 16),
    // then reversed. Example: 0x1A with minDigits 4 gives "001A".
    tWriter& addHex(uint64_t v, int minDigits)
    {
        char digits[17];
        int n = 0;
        do {
            digits[n++] = "0123456789ABCDEF"[v & 15];
            v >>= 4;
        } while (v != 0);
        while (n < minDigits && n < 16)
            digits[n++] = '0';
        char text[17];
        for (int i = 0; i < n; ++i)
            text[i] = digits[n - 1 - i];
        text[n] = '\0';
        return add(text);
    }
    // Fills from the end of a 21-byte buffer, enough for the 20 digits of any uint64_t: 42 gives
    // "42".
    tWriter& addDec(uint64_t v)
    {
        char text[21];
        int n = 20;
        text[n] = '\0';
        do {
            text[--n] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        return add(text + n);
    }
    // Retries after EINTR and treats 0 or an error as failure, dropping the rest of the buffer.
    // The failure stays recorded, so one failed write makes every later flush() return false.
    bool flush()
    {
        size_t done = 0;
        while (done < m_length) {
            const ssize_t n = write(m_fd, m_buffer + done, m_length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_failed = true;
                break;
            }
            done += size_t(n);
        }
        m_length = 0;
        return !m_failed;
    }
    bool failed() const { return m_failed; }

private:
    int m_fd;
    char m_buffer[512];
    size_t m_length = 0;
    bool m_failed = false;
};

// Bounded copy that always terminates; returns false when the text did not fit.
bool copyText(char* to, size_t capacity, const char* from)
{
    const size_t n = std::strlen(from);
    if (n + 1 > capacity)
        return false;
    std::memcpy(to, from, n + 1);
    return true;
}

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
    }
}

struct tSignalContext
{
    int signal;
    const siginfo_t* info;
    const ucontext_t* context;
};

// Reads the saved program counter from the signal context on x86-64 and AArch64; elsewhere 0.
uintptr_t instructionPointer(const ucontext_t* uc)
{
#if defined(__x86_64__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uintptr_t(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

uintptr_t stackPointer(const ucontext_t* uc)
{
#if defined(__x86_64__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return uintptr_t(uc->uc_mcontext.sp);
#else
    (void)uc;
    return 0;
#endif
}

// {0 read, 1 write, 8 execute} of an access fault, from the page-fault error code.
uintptr_t accessKind(const ucontext_t* uc)
{
#if defined(__x86_64__)
    // Bit 0x10 of the saved error code gives 8, bit 0x2 gives 1, anything else 0.
    const auto err = uint64_t(uc->uc_mcontext.gregs[REG_ERR]);
    if (err & 0x10)
        return 8;
    return (err & 0x2) ? 1 : 0;
#else
    (void)uc;
    return 0;
#endif
}

KuFaultRecord recordFromSignal(int sig, const siginfo_t* info, const ucontext_t* uc)
{
    KuFaultRecord r;
    // Nothing continues after a fault here.
    r.flags = KuFaultRecord::NONCONTINUABLE;
    r.ip = uc ? instructionPointer(uc) : 0;
    r.sp = uc ? stackPointer(uc) : 0;
    // The record's address is the faulting instruction; the data address goes into parameters[1]
    // for access faults.
    r.address = r.ip;
    const auto dataAddress = uintptr_t(info ? info->si_addr : nullptr);
    const int code = info ? info->si_code : 0;
    switch (sig) {
    case SIGSEGV: {
        r.code = KuFaultRecord::ACCESS_VIOLATION;
        r.parameters[0] = uc ? accessKind(uc) : 0;
        r.parameters[1] = dataAddress;
        // A fault close to the stack pointer is the guard page below the stack.
        constexpr uintptr_t near = 64 * 1024;
        // Example: sp 0x70000000 and a fault at 0x6FFFF000, 4 KiB below, lie within 64 KiB, so the
        // code becomes STACK_OVERFLOW.
        if (dataAddress != 0 && r.sp != 0 && dataAddress + near >= r.sp && dataAddress <= r.sp + near)
            r.code = KuFaultRecord::STACK_OVERFLOW;
        break;
    }
    case SIGBUS:
        // A misaligned access carries no parameters; other bus errors report the access kind and
        // address like SIGSEGV.
        if (code == BUS_ADRALN) {
            r.code = KuFaultRecord::DATATYPE_MISALIGNMENT;
        } else {
            r.code = KuFaultRecord::IN_PAGE_ERROR;
            r.parameters[0] = uc ? accessKind(uc) : 0;
            r.parameters[1] = dataAddress;
        }
        break;
    case SIGFPE:
        // Codes not listed fall back to FLT_INVALID_OPERATION.
        switch (code) {
        case FPE_INTDIV: r.code = KuFaultRecord::INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: r.code = KuFaultRecord::INT_OVERFLOW; break;
        case FPE_FLTDIV: r.code = KuFaultRecord::FLT_DIVIDE_BY_ZERO; break;
        case FPE_FLTOVF: r.code = KuFaultRecord::FLT_OVERFLOW; break;
        case FPE_FLTUND: r.code = KuFaultRecord::FLT_UNDERFLOW; break;
        case FPE_FLTRES: r.code = KuFaultRecord::FLT_INEXACT_RESULT; break;
        case FPE_FLTSUB: r.code = KuFaultRecord::ARRAY_BOUNDS_EXCEEDED; break;
        default: r.code = KuFaultRecord::FLT_INVALID_OPERATION; break;
        }
        break;
    case SIGILL:
        // Privileged opcodes and registers count as privileged instructions; every other code is
        // an illegal instruction.
        r.code = (code == ILL_PRVOPC || code == ILL_PRVREG) ? KuFaultRecord::PRIV_INSTRUCTION
                                                            : KuFaultRecord::ILLEGAL_INSTRUCTION;
        break;
    case SIGTRAP:
        // Only TRAP_TRACE counts as a single step; every other trap is a breakpoint.
        r.code = code == TRAP_TRACE ? KuFaultRecord::SINGLE_STEP : KuFaultRecord::BREAKPOINT;
        break;
    default: break;
    }
    return r;
}

void writeRegisters(tWriter& out, const ucontext_t* uc)
{
#if defined(__x86_64__)
    // The names follow the order of the gregs array, and the static_assert keeps their count equal
    // to NGREG. Registers print four to a line.
    static const char* const names[] = {"R8",  "R9",  "R10", "R11", "R12", "R13",    "R14",
                                        "R15", "RDI", "RSI", "RBP", "RBX", "RDX",    "RAX",
                                        "RCX", "RSP", "RIP", "EFL", "CSGSFS", "ERR", "TRAPNO",
                                        "OLDMASK", "CR2"};
    static_assert(sizeof names / sizeof names[0] == NGREG);
    for (int i = 0; i < NGREG; ++i) {
        out.add(names[i]).add(" 0x").addHex(uint64_t(uc->uc_mcontext.gregs[i]), 16);
        out.add((i % 4 == 3 || i == NGREG - 1) ? "\n" : "  ");
    }
#elif defined(__aarch64__)
    // X0 to X30 print four to a line, then SP, PC and PSTATE on one more.
    for (int i = 0; i < 31; ++i) {
        out.add("X").addDec(uint64_t(i)).add(" 0x").addHex(uc->uc_mcontext.regs[i], 16);
        out.add(i % 4 == 3 ? "\n" : "  ");
    }
    out.add("SP 0x").addHex(uc->uc_mcontext.sp, 16).add("  PC 0x").addHex(uc->uc_mcontext.pc, 16);
    out.add("  PSTATE 0x").addHex(uc->uc_mcontext.pstate, 16).add("\n");
#else
    (void)uc;
    out.add("(not available on this processor)\n");
#endif
}

// The writer flushes when it goes out of scope at the end of the function.
void notice(const char* text, const char* path)
{
    tWriter err(STDERR_FILENO);
    err.add(text);
    if (path)
        err.add(path);
    err.add("\n");
}

bool writeReport(const KuFaultRecord* record, const tSignalContext* sc)
{
    // The acquire pairs with the release in enableCrashDumps, so the directory and prefix read
    // below are complete.
    if (!s_enabled.load(std::memory_order_acquire))
        return false;
    // Up to 2047 directory characters, 511 prefix characters, a space and a name of at most 63
    // characters plus its terminator fit in this size.
    char path[DIRECTORY_MAX + PREFIX_MAX + 64];
    int fd = -1;
    // Only the random byte changes between attempts within one second; 1024 draws cover it.
    for (int attempt = 0; attempt < 1024; ++attempt) {
        const size_t dirLength = std::strlen(s_directory);
        const size_t prefixLength = std::strlen(s_prefix);
        std::memcpy(path, s_directory, dirLength);
        std::memcpy(path + dirLength, s_prefix, prefixLength);
        path[dirLength + prefixLength] = ' ';
        const auto now = uint64_t(time(nullptr));
        const auto random = uint8_t(kuRandomGenerator() & 0xFF);
        KuDebugHelpers::formatDumpName(now, random, path + dirLength + prefixLength + 1, 64);
        // O_EXCL never reuses an existing file, and another existing name only retries; any other
        // error ends the loop. O_NOFOLLOW refuses a symbolic link as the last component, and the
        // file is readable only by its owner.
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0) {
        notice("KuDebugHelpers::generateCrashDump CreateFile failed", nullptr);
        return false;
    }
    notice("KuDebugHelpers::generateCrashDump writing crash dump to ", path);
    bool ok;
    {
        tWriter out(fd);
        out.add("Crash report of ").add(s_prefix).add("\n");
        if (record) {
            char text[1024];
            KxWindowsException::describe(*record, text, sizeof text);
            out.add(text).add("\n");
        }
        out.add("Process ").addDec(uint64_t(getpid())).add(", thread ").addDec(uint64_t(gettid()));
        out.add("\n");
        if (sc) {
            out.add("Signal ").addDec(uint64_t(sc->signal)).add(" (").add(signalName(sc->signal));
            out.add("), code ");
            const int code = sc->info ? sc->info->si_code : 0;
            // Negating in 64 bits avoids the overflow of negating the smallest int.
            if (code < 0)
                out.add("-").addDec(uint64_t(-int64_t(code)));
            else
                out.addDec(uint64_t(code));
            out.add(", address 0x").addHex(uint64_t(uintptr_t(sc->info ? sc->info->si_addr : nullptr)), 1);
            out.add("\n");
        }
        if (record)
            out.add("Instruction pointer 0x").addHex(record->ip, 16).add(", stack pointer 0x")
                .addHex(record->sp, 16).add("\n");
        if (sc && sc->context) {
            out.add("Registers:\n");
            writeRegisters(out, sc->context);
        }
        // The header must reach the file before backtrace_symbols_fd writes to the descriptor
        // directly, hence this flush inside the writer's scope.
        out.add("Backtrace:\n");
        ok = out.flush();
    }
    void* frames[64];
    // Walks the current call stack, starting in this function, up to 64 frames.
    const int depth = backtrace(frames, 64);
    backtrace_symbols_fd(frames, depth, fd);
    // A failed close also counts as a failed report.
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        notice("KuDebugHelpers::generateCrashDump MiniDumpWriteDump failed", nullptr);
    return ok;
}

void resetToDefault(int sig)
{
    // Restores the default action so that the next delivery of the signal ends the process.
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void handleFatalSignal(int sig, siginfo_t* info, void* context)
{
    if (s_handling.exchange(true)) {
        // A second fault, in another thread or inside this handler: end at once.
        resetToDefault(sig);
        raise(sig);
        return;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
    KuStackWalkerBaseWin32* walker = s_walker.load();
    // The walker is told of the fault first, then given the faulting ip and sp to capture from.
    if (walker)
        walker->onStructuredException();
    const KuFaultRecord record = recordFromSignal(sig, info, uc);
    if (walker)
        walker->captureFromContext(record.ip, record.sp);
    {
        char text[1024];
        // The one-line description goes to stderr before the file is attempted, so it appears even
        // when no report can be written.
        KxWindowsException::describe(record, text, sizeof text);
        tWriter err(STDERR_FILENO);
        err.add("Fatal ").add(signalName(sig)).add(": ").add(text).add("\n");
    }
    const tSignalContext sc{sig, info, uc};
    writeReport(&record, &sc);
    // The pending signal ends the process with the default action once the handler returns.
    resetToDefault(sig);
    raise(sig);
}

} // namespace

void KuDebugHelpers::enableCrashDumps(const std::string& directory, const std::string& prefix)
{
    const auto expanded = platform::expandEnvironmentStrings(directory);
    // When expansion fails, the previous settings and state stay as they were.
    if (!expanded)
        return;
    std::string folder = *expanded;
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\')
        folder += '/';
    s_enabled.store(false);
    // Texts that do not fit clear both buffers and leave crash dumps disabled.
    if (!copyText(s_directory, sizeof s_directory, folder.c_str())
        || !copyText(s_prefix, sizeof s_prefix, prefix.c_str())) {
        s_directory[0] = s_prefix[0] = '\0';
        return;
    }
    s_enabled.store(true, std::memory_order_release);
}

bool KuDebugHelpers::crashDumpsEnabled()
{
    return s_enabled.load();
}

void KuDebugHelpers::installSeTranslator()
{
    // backtrace() loads its unwinder on first use, which allocates: do that now.
    void* frames[4];
    // Called once at installation so later calls from the handler do not allocate.
    backtrace(frames, 4);
    s_walker.store(kuGetStackWalker());

    // An alternate stack for this thread, unless it has one (the sanitizers install their own).
    stack_t current{};
    // sigaltstack applies only to the calling thread; other threads run the handler on their own
    // stack.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        // 256 KiB gives the handler room even when the thread's own stack is exhausted.
        constexpr size_t size = 256 * 1024;
        void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack != MAP_FAILED) {
            stack_t alt{};
            alt.ss_sp = stack;
            alt.ss_size = size;
            if (sigaltstack(&alt, nullptr) != 0)
                munmap(stack, size);
            // else kept for the life of the process: the thread may fault at any time
        }
    }

    struct sigaction action{};
    action.sa_sigaction = &handleFatalSignal;
    // SA_SIGINFO passes the siginfo and context, and SA_ONSTACK uses the alternate stack where the
    // thread has one. Without SA_NODEFER the signal stays blocked while its handler runs.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : FATAL_SIGNALS)
        sigaction(sig, &action, nullptr);
}

bool KuDebugHelpers::generateCrashDump(const KuFaultRecord* record)
{
    // Without a signal context the report has no signal or register sections; a null record also
    // leaves out the description and pointers.
    return writeReport(record, nullptr);
}

// Builds the name as the time in hex with at least 4 digits, '_', the random byte in hex, then
// ".dmp". Example: time 0x1F and random 0xA give "001F_A.dmp" and return 10. A smaller capacity
// truncates to capacity - 1 characters, and a capacity of 0 writes nothing.
size_t KuDebugHelpers::formatDumpName(uint64_t time, uint8_t random, char* buffer, size_t capacity) noexcept
{
    // 16 time digits, '_', 2 random digits and ".dmp" need at most 23 characters.
    char digits[40];
    size_t n = 0;
    auto hex = [&](uint64_t v, int minDigits) {
        char rev[17];
        int k = 0;
        do {
            rev[k++] = "0123456789ABCDEF"[v & 15];
            v >>= 4;
        } while (v != 0);
        while (k < minDigits)
            rev[k++] = '0';
        while (k > 0)
            digits[n++] = rev[--k];
    };
    hex(time, 4);
    digits[n++] = '_';
    hex(random, 1);
    for (char c : {'.', 'd', 'm', 'p'})
        digits[n++] = c;
    const size_t length = capacity == 0 ? 0 : (n < capacity ? n : capacity - 1);
    std::memcpy(buffer, digits, length);
    if (capacity > 0)
        buffer[length] = '\0';
    return length;
}
