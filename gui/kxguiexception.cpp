#include "gui/kxguiexception.h"

KxGuiException::KxGuiException() : KxBase(std::string()) {}

KxGuiException::KxGuiException(const std::string& message) : KxBase(message) {}

KxGuiException::KxGuiException(const std::exception& exception) : KxBase(exception.what()) {}

KxGuiException::~KxGuiException() = default;

int KxGuiException::metaTypeId()
{
    static const int id = qRegisterMetaType<KxGuiException>("KxGuiException");
    return id;
}
