#pragma once
// Root of every exception the system throws, and the rule for exception classes without fields.

#include <bit>
#include <cstdint>
#include <exception>
#include <string>

// All byte layouts of the system (files, wire, driver records) are little-endian.
static_assert(std::endian::native == std::endian::little, "zelbrisko assumes a little-endian machine");

// Hook that exception construction calls; the default walker does nothing.
class KuStackWalkerBaseWin32
{
public:
    virtual ~KuStackWalkerBaseWin32() = default;
    virtual void captureCurrent() {}
    // Instruction and stack pointer of a faulting thread (pointer-sized on this platform).
    virtual void captureFromContext(uintptr_t /*ip*/, uintptr_t /*sp*/) {}
    virtual void onStructuredException() {}
};

// The installed walker, or a process-wide default one created on first use.
KuStackWalkerBaseWin32* kuGetStackWalker();

class KxBase : public std::exception
{
public:
    explicit KxBase(std::string message);
    KxBase(const KxBase& other) = default;
    KxBase& operator=(const KxBase& other) = default;
    ~KxBase() override;
    const char* what() const noexcept override;

private:
    std::string m_message;
};

// An exception class that adds no field: a KxBase with its own type identity.
#define KX_DECLARE_EXCEPTION(Name, Base)                                                           \
    class Name : public Base                                                                       \
    {                                                                                              \
    public:                                                                                        \
        using Base::Base;                                                                          \
    }

// A failed assertion of the system's own invariants: a fault in the program, not in its input.
KX_DECLARE_EXCEPTION(KxAssert, KxBase);

class KxFileError : public KxBase
{
public:
    explicit KxFileError(const std::string& message);
    // message + ", file \"" + fileName + "\""; inWords: why, for the user (see inWords).
    KxFileError(const std::string& message, const std::string& fileName, std::string inWords = std::string());
    const std::string& fileName() const { return m_fileName; }
    // Why the file failed, in words for the user with its path once ("the disk that holds \"...\" is
    // full"), where the failure knows it; empty otherwise.
    const std::string& inWords() const { return m_inWords; }

private:
    std::string m_fileName;
    std::string m_inWords;
};

// Thrown by enum-name tables: "No string found in <table>".
class KxEnumStringMapper : public KxBase
{
public:
    explicit KxEnumStringMapper(const std::string& tableName);
};
