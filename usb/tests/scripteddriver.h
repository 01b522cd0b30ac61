#pragma once
// A driver whose I/O-control answers a test scripts: one device object under a device interface
// path of the USB class, reached through the device I/O calls as zelusb is. Opens, closes and
// cleanups succeed; reads and writes fail; every I/O control goes to `answer`. An answer of
// STATUS_PENDING leaves the request pending until it is cancelled.

#include "platform/kernel/wdm.h"

#include <cstdint>
#include <functional>
#include <string>

namespace usbtest {

class ScriptedDriver
{
public:
    // code, the system buffer, input and output lengths; sets `information` and returns the status.
    using Answer = std::function<platform::NTSTATUS(uint32_t code, uint8_t* buffer, uint32_t inLength,
                                                    uint32_t outLength, platform::ULONG_PTR& information)>;

    // Registers `path` (enabled in the interface table of the USB class).
    ScriptedDriver(std::string path, Answer answer);
    ~ScriptedDriver();
    ScriptedDriver(const ScriptedDriver&) = delete;
    ScriptedDriver& operator=(const ScriptedDriver&) = delete;

    const std::string& path() const { return m_path; }

private:
    static platform::NTSTATUS dispatch(platform::PDEVICE_OBJECT device, platform::PIRP irp);

    std::string m_path;
    Answer m_answer;
    platform::PDRIVER_OBJECT m_driver = nullptr;
    platform::PDEVICE_OBJECT m_device = nullptr;
};

} // namespace usbtest
