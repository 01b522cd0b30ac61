#include "gui/kqtupropertystringvalidator.h"

#include "foundation/kubaseproperty.h"
#include "foundation/kupropertyreference.h"

#include <exception>
#include <string>

KqtuPropertyStringValidator::KqtuPropertyStringValidator(QObject* fp_connector,
                                                         const KuPropertyReference* fp_reference)
    : QValidator(fp_connector), mp_reference(fp_reference)
{
}

KqtuPropertyStringValidator::~KqtuPropertyStringValidator() = default;

QValidator::State KqtuPropertyStringValidator::validate(QString& fr_text, int&) const
{
    if (!mp_reference || !mp_reference->isValid())
        return Invalid;
    // Called from Qt's key handling: nothing may escape into Qt. A property that is no string
    // property refuses every text.
    try {
        return mp_reference->checkValue(fr_text.toStdString()) ? Acceptable : Invalid;
    } catch (const std::exception&) {
        return Invalid;
    }
}
