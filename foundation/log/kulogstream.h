#pragma once
// The level streams of the log. A line is built by insertions and ended with KuLogStream::endLine,
// or written whole with KuLogStream::printf:
//   kuLogW << "value " << v << KuLogStream::endLine;
//   kuLogE.printf("cannot open %s", name);
// Each thread builds its own line; format flags (hex, precision ...) stay set on the thread for
// later lines until changed. A line whose level no sink takes is not formatted.

#include <cstdarg>
#include <cstdint>
#include <ios>
#include <ostream>
#include <string_view>
#include <type_traits>

// Log levels (plain integers): 1 D ... 5 A; 6 switches a stream or sink off; 7 is delivered only to
// raw listeners; 100 is the flush record.
enum KuLogLevel : int32_t {
    KULOG_DEBUG = 1,
    KULOG_INFO = 2,
    KULOG_WARNING = 3,
    KULOG_ERROR = 4,
    KULOG_ALERT = 5,
    KULOG_OFF = 6,
    KULOG_RAW = 7,
    KULOG_FLUSH = 100,
};

class KuLogStream
{
public:
    using Manipulator = const KuLogStream& (*)(const KuLogStream&);

    constexpr KuLogStream(int32_t level, uint32_t channel, bool disabled) noexcept
        : m_level(level), m_channel(channel), m_disabled(disabled)
    {
    }

    constexpr int32_t getLevel() const { return m_level; }
    constexpr uint32_t getChannel() const { return m_channel; }
    constexpr bool isDisabled() const { return m_disabled; }

    // A copy bound to a debug channel: disabled at level 6, and at level 1 unless the channel is
    // enabled (KuLog::enableDebugChannel); other levels are never disabled by the channel.
    KuLogStream channel(uint32_t channel) const;

    // Opens a line on the calling thread unless one is open; the line keeps this stream's level and
    // channel, the thread id and the local time of this moment.
    void beginLine() const;
    // Ends the calling thread's line and hands it to the log.
    static const KuLogStream& endLine(const KuLogStream& stream);

    // One whole line, formatted as by C printf and cut after 1023 characters.
    void printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // As printf on a copy bound to the channel (nothing at level 6, at level 1 only when enabled).
    void printf(uint32_t channel, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));

    // Any value with an output-stream operator; its text goes to the current line.
    template <class T>
    const KuLogStream& operator<<(const T& value) const
    {
        if constexpr (std::is_same_v<T, char*>) {
            return *this << static_cast<const char*>(value);
        } else if constexpr (std::is_arithmetic_v<T> ||
                             std::is_convertible_v<const T&, std::string_view>) {
            if (!m_disabled) {
                if (std::ostream* os = valueStream())
                    *os << value;
            }
            return *this;
        } else {
            // Other types may be format manipulators (setw, setprecision ...), which apply even
            // to a line that no sink takes.
            if (!m_disabled)
                lineStream() << value;
            return *this;
        }
    }
    // A null text is written as "(null)".
    const KuLogStream& operator<<(const char* text) const;
    const KuLogStream& operator<<(Manipulator manipulator) const;
    const KuLogStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) const;
    const KuLogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) const;
    const KuLogStream& operator<<(std::basic_ios<char>& (*manipulator)(std::basic_ios<char>&)) const;

private:
    // The calling thread's line stream, after beginLine. When the line's level reaches no sink the
    // stream is in a failed state, so values are skipped while manipulators still apply.
    std::ostream& lineStream() const;
    // The line stream after beginLine, or null when no sink takes the line.
    std::ostream* valueStream() const;
    void printLine(const char* format, va_list args) const;

    int32_t m_level;
    uint32_t m_channel;
    bool m_disabled;
};

// The global level streams: constant data, usable from any static initialiser.
inline constexpr KuLogStream kuLogD{KULOG_DEBUG, 0, false};
inline constexpr KuLogStream kuLogI{KULOG_INFO, 0, false};
inline constexpr KuLogStream kuLogW{KULOG_WARNING, 0, false};
inline constexpr KuLogStream kuLogE{KULOG_ERROR, 0, false};
inline constexpr KuLogStream kuLogA{KULOG_ALERT, 0, false};
inline constexpr KuLogStream kuLogOff{KULOG_OFF, 0, true};
inline constexpr KuLogStream kuLogRaw{KULOG_RAW, 0, false};
