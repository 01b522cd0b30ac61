#pragma once
// Exception of the Qt widget classes: a KxBase that names the widget that threw.

#include "foundation/core/kxbase.h"

#include <string>

class QObject;

class KxqtBase : public KxBase
{
public:
    KxqtBase(const std::string& message, QObject* object);
    KxqtBase(const KxqtBase& other) = default;
    QObject* getObject() const { return m_object; }

private:
    QObject* m_object;
};
