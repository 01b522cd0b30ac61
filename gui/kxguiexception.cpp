/*
 * Builds KxGuiException from nothing, from a text or from another exception's what(), registers
 * the type with Qt once, and logs exceptions before they are handed on.
 */
#include "gui/kxguiexception.h"

#include "foundation/log/kulogstream.h"

KxGuiException::KxGuiException() : KxBase(std::string()) {}

KxGuiException::KxGuiException(const std::string& message) : KxBase(message) {}

KxGuiException::KxGuiException(const std::exception& exception) : KxBase(exception.what()) {}

KxGuiException::~KxGuiException() = default;

int KxGuiException::metaTypeId()
{
    // A function-local static, so registration runs on the first call only.
    static const int id = qRegisterMetaType<KxGuiException>("KxGuiException");
    return id;
}

KxGuiException KxGuiException::logged(const char* fp_method, const std::exception& fcr_exception)
{
    kuLogW.printf("%s exception %s", fp_method, fcr_exception.what());
    return KxGuiException(fcr_exception);
}
