#pragma once
// A calendar date and time in local time or GMT, with the text forms used in logs and file names.

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

class KuDateTime
{
public:
    enum eZone : uint32_t { LOCAL = 0, GMT = 1 };

    // Every field of the time 0.
    explicit KuDateTime(uint32_t zone = LOCAL);

    // localtime for LOCAL, gmtime for GMT; another zone or a failed conversion leaves every field 0.
    void setFromTime(std::time_t t);
    // Seconds since 1970 (mktime); a GMT record is corrected by kuUtcOffsetSeconds. -1 when the
    // fields cannot be represented.
    std::time_t toTime() const;

    std::string toDateString() const;     // YYYY-MM-DD
    std::string toTimeString() const;     // hh:mm:ss
    std::string toFileNameString() const; // YYYY-MM-DD_hh-mm-ss

    uint32_t getZone() const { return m_zone; }
    const std::tm& getTime() const { return m_time; }
    std::tm& getrTime() { return m_time; }

private:
    uint32_t m_zone;
    std::tm m_time;
};

// "YYYY-MM-DD, hh:mm:ss"
std::ostream& operator<<(std::ostream& os, const KuDateTime& dateTime);

// Stores the zone, clears the time and fills it from the current time.
void kuLocalTimeNow(KuDateTime& record, uint32_t zone);

// Offset of local standard time from UTC in seconds, taken at a fixed instant in January 1970 so
// that daylight saving time never enters.
int64_t kuUtcOffsetSeconds();
