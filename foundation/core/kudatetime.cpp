/*
 * KuDateTime keeps a std::tm and a zone flag. setFromTime fills the tm through the reentrant
 * localtime_r or gmtime_r, and the text forms are printed with snprintf into fixed buffers. toTime
 * goes back through mktime, which always reads the fields as local time, so a GMT record is
 * shifted by the offset that kuUtcOffsetSeconds measures.
 */
#include "foundation/core/kudatetime.h"

#include <cstdio>
#include <cstring>
#include <ostream>

namespace {

// Years without width, every other field two digits with leading zeros.
std::string formatDate(const std::tm& t, const char* format)
{
    char text[96];
    std::snprintf(text, sizeof text, format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return text;
}

std::string formatTime(const std::tm& t, const char* format)
{
    char text[96];
    std::snprintf(text, sizeof text, format, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

} // namespace

KuDateTime::KuDateTime(uint32_t zone) : m_zone(zone)
{
    std::memset(&m_time, 0, sizeof m_time);
}

void KuDateTime::setFromTime(std::time_t t)
{
    std::tm converted;
    std::tm* ok = nullptr;
    if (m_zone == LOCAL)
        ok = localtime_r(&t, &converted);
    else if (m_zone == GMT)
        ok = gmtime_r(&t, &converted);
    if (ok)
        m_time = converted;
    else
        std::memset(&m_time, 0, sizeof m_time);
}

std::time_t KuDateTime::toTime() const
{
    std::tm copy = m_time;
    std::time_t result = std::mktime(&copy);
    // Example at UTC+1 with GMT fields of 12:00: mktime gives the instant whose local time is
    // 12:00, that is 11:00 UTC, and adding 3600 gives 12:00 UTC. A -1 failure is returned
    // unchanged.
    if (m_zone == GMT && result != static_cast<std::time_t>(-1))
        result += static_cast<std::time_t>(kuUtcOffsetSeconds());
    return result;
}

std::string KuDateTime::toDateString() const
{
    return formatDate(m_time, "%d-%02d-%02d");
}

std::string KuDateTime::toTimeString() const
{
    return formatTime(m_time, "%02d:%02d:%02d");
}

std::string KuDateTime::toFileNameString() const
{
    return toDateString() + formatTime(m_time, "_%02d-%02d-%02d");
}

std::ostream& operator<<(std::ostream& os, const KuDateTime& dateTime)
{
    return os << dateTime.toDateString() << ", " << dateTime.toTimeString();
}

void kuLocalTimeNow(KuDateTime& record, uint32_t zone)
{
    record = KuDateTime(zone);
    record.setFromTime(std::time(nullptr));
}

int64_t kuUtcOffsetSeconds()
{
    const std::time_t t = 1000000;
    std::tm local;
    std::tm gmt;
    if (!localtime_r(&t, &local) || !gmtime_r(&t, &gmt))
        return 0;
    // The same instant's local fields map back to t, and its GMT fields read as local fall short
    // by the offset. At UTC+1 the difference is 3600.
    return static_cast<int64_t>(std::mktime(&local)) - static_cast<int64_t>(std::mktime(&gmt));
}
