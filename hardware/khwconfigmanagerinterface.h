#pragma once
// KhwConfigManagerInterface: how callers list, load, store and delete the stored configurations of
// an open device by number. Configuration 0 holds the factory defaults, 1 the user defaults; higher
// numbers are user configurations. The USB cameras implement it on the camera's memory file system
// (KhwConfigManager), the Ethernet camera over its camera server.
//
// Loads and stores return the device work the change requires as variants (each a KhwTransfer), in
// the order they arose; the caller completes them.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/variants/kuvariant.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>

class KhwConfigManagerInterface
{
public:
    virtual ~KhwConfigManagerInterface() = default;

    // Loads configuration n: the factory defaults first, then the values of n, from the device or,
    // when data is not empty, from data (a configuration serialized into a host-buffer file system).
    virtual std::list<KuVariant> loadConfiguration(uint32_t n, const KuDataBuffer<unsigned char>& data) = 0;
    virtual std::list<KuVariant> storeConfiguration(uint32_t n) = 0;
    virtual std::string getConfigurationName(uint32_t n) = 0;
    // A configuration that does not exist is no error.
    virtual void deleteConfiguration(uint32_t n) = 0;
    virtual uint32_t getMaxConfigurations() = 0;
    // What the last load of a stored configuration could not read (which configuration, which
    // records), said as the user reads it; empty when it read what the configuration holds.
    virtual std::string getLoadProblem() const { return std::string(); }
    // The names the user knows a configuration's records by, by record ("pxc": "timing"), for
    // what a load says of records it could not read; a record without one is said by its own name.
    virtual void setRecordNames(std::map<std::string, std::string> /*names*/) {}
    // After a store that failed once it began to write: what configuration n holds now, said as the
    // user reads it ("configuration 2 still holds what was stored before"); empty otherwise.
    virtual std::string getStoreOutcome() const { return std::string(); }

protected:
    KhwConfigManagerInterface() = default;
    KhwConfigManagerInterface(const KhwConfigManagerInterface&) = default;
    KhwConfigManagerInterface& operator=(const KhwConfigManagerInterface&) = default;
};
