/*
 * Implements the exception root. Each KxBase construction, derived exceptions included, stores its
 * message and then asks the walker to capture the current stack. The walker is a function-local
 * static made on first use.
 */
#include "foundation/core/kxbase.h"

#include <utility>

KuStackWalkerBaseWin32* kuGetStackWalker()
{
    static KuStackWalkerBaseWin32 walker;
    return &walker;
}

KxBase::KxBase(std::string message) : m_message(std::move(message))
{
    kuGetStackWalker()->captureCurrent();
}

KxBase::~KxBase() = default;

const char* KxBase::what() const noexcept
{
    return m_message.c_str();
}

KxFileError::KxFileError(const std::string& message) : KxBase(message) {}

KxFileError::KxFileError(const std::string& message, const std::string& fileName, std::string inWords)
    : KxBase(message + ", file \"" + fileName + "\""), m_fileName(fileName), m_inWords(std::move(inWords))
{
}

KxEnumStringMapper::KxEnumStringMapper(const std::string& tableName)
    : KxBase("No string found in " + tableName)
{
}
