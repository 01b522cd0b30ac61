#pragma once
// The exception of the property system.

#include "foundation/core/kxbase.h"

#include <string>

class KuBasePropertyAttribsList;

class KxPropertyError : public KxBase
{
public:
    // With a property: the message, " (", the property's NAME as it reads ("<unnamed>" when it has
    // none) and ")". Without one (null): the message alone.
    explicit KxPropertyError(const std::string& message, KuBasePropertyAttribsList* property = nullptr);
};
