/*
 * Defines KxqtBase's constructor, which keeps the throwing widget's pointer.
 */
#include "display/qt/kxqtbase.h"

KxqtBase::KxqtBase(const std::string& message, QObject* object) : KxBase(message), m_object(object) {}
