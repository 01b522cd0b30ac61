/*
 * Keeps one refusal text per pair of product id and serial number, in a process-wide map guarded
 * by one mutex. Setting an empty text erases the entry, and a lookup copies the text out while
 * holding the lock.
 */
#include "platform/devicerefusals.h"

#include <map>
#include <mutex>
#include <utility>

namespace platform {

namespace {

std::mutex g_lock;

std::map<std::pair<uint16_t, uint32_t>, std::string>& refusals()
{
    // Built on the first call, whichever of the functions makes it.
    static std::map<std::pair<uint16_t, uint32_t>, std::string> table;
    return table;
}

} // namespace

void setDeviceRefusal(uint16_t productId, uint32_t serialNumber, const std::string& why)
{
    const std::lock_guard<std::mutex> g(g_lock);
    if (why.empty())
        refusals().erase({productId, serialNumber});
    else
        refusals()[{productId, serialNumber}] = why;
}

std::string deviceRefusal(uint16_t productId, uint32_t serialNumber)
{
    const std::lock_guard<std::mutex> g(g_lock);
    const auto found = refusals().find({productId, serialNumber});
    return found == refusals().end() ? std::string() : found->second;
}

std::string withDeviceRefusal(const std::string& failure, uint16_t productId, uint32_t serialNumber)
{
    // deviceRefusal takes g_lock itself, so this must not be called while that non-recursive mutex
    // is held.
    const std::string why = deviceRefusal(productId, serialNumber);
    return why.empty() ? failure : failure + "; the device's memory refused the write: " + why;
}

} // namespace platform
