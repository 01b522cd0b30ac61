#pragma once
// The application's road to a driver: handles opened on device names, I/O control, reads and
// writes, overlapped completion and cancellation, in the Windows calling rules. Every call becomes
// an I/O request packet sent with IoCallDriver to the top of the opened device's stack.
//
// Return rule of the I/O calls: TRUE when the request completed before the call returned with
// success; FALSE with ERROR_IO_PENDING when the driver returned STATUS_PENDING (an overlapped call);
// else FALSE with the Win32 error of the completion status. A call without an OVERLAPPED waits for
// its request. Completion writes OVERLAPPED::Internal = NTSTATUS and InternalHigh = bytes
// transferred (and the failure's words, FailureText), then sets the event; the event is reset when
// the I/O starts.

#include "platform/deviceio/devicenames.h"
#include "platform/kernel/wdm.h"
#include "platform/lasterror.h"

#include <cstdint>
#include <string>

namespace platform {

using HANDLE = void*;
using DWORD = uint32_t;
using BOOL = int32_t;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t(0));

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// Required access of an I/O-control code (bits 14-15).
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;

struct OVERLAPPED
{
    ULONG_PTR Internal = 0;     // NTSTATUS of the request; STATUS_PENDING while it runs
    ULONG_PTR InternalHigh = 0; // bytes transferred
    DWORD Offset = 0;
    DWORD OffsetHigh = 0;
    HANDLE hEvent = nullptr;
    // A failed request: why, in words for the user, where the device said so (the request's
    // FailureText); read once Internal holds the result. Emptied when the I/O starts.
    std::string FailureText;
};

// The fixed mapping of completion status to Win32 error.
DWORD win32ErrorFromNtStatus(NTSTATUS status);

// ---- handles

// Opens an existing device name, optionally followed by a file name below it ("\PIPE82"), which the
// driver receives in the file object together with the access and share bits. INVALID_HANDLE_VALUE
// with ERROR_FILE_NOT_FOUND for a name nobody registered, else with the driver's mapped status.
HANDLE createFile(const std::string& path, DWORD desiredAccess, DWORD shareMode, DWORD creation,
                  DWORD flags);
// Closes a file or event handle. A file's cleanup request goes to the driver at once (for it to
// complete the requests it holds pending for the file), its close request once every request
// issued on it has completed; the handle value is never handed out again.
BOOL closeHandle(HANDLE handle);

// A manual-reset or auto-reset event in the given initial state.
HANDLE createEvent(bool manualReset, bool initialState);
BOOL setEvent(HANDLE event);
BOOL resetEvent(HANDLE event);
// Waits until the event is set (an auto-reset event is reset by the wait that sees it).
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
DWORD waitForSingleObject(HANDLE event, DWORD milliseconds);

// ---- I/O

BOOL deviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize,
                     void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned,
                     OVERLAPPED* overlapped);
BOOL readFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped);
BOOL writeFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               OVERLAPPED* overlapped);
// FALSE with ERROR_IO_INCOMPLETE while the request runs and `wait` is false; with `wait`, blocks on
// the overlapped event until it completes.
BOOL getOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* bytesTransferred, bool wait);
// Cancels the requests that the calling thread issued on the handle and that still run.
BOOL cancelIo(HANDLE file);

} // namespace platform
