#include "gui/kqtupropertystringvalidator.h"

#include "foundation/properties/kubaseproperty.h"
#include "foundation/properties/kupropertyreference.h"
#include "gui/kqtupropertywidgetconnector.h"

#include <exception>
#include <string>

KqtuPropertyStringValidator::KqtuPropertyStringValidator(KqtuPropertyWidgetConnector* fp_connector)
    : QValidator(fp_connector), mp_connector(fp_connector)
{
}

KqtuPropertyStringValidator::~KqtuPropertyStringValidator() = default;

QValidator::State KqtuPropertyStringValidator::validate(QString& fr_text, int&) const
{
    const KuPropertyReference& reference = mp_connector->getPropertyReference();
    if (!reference.isValid())
        return Invalid;
    // Called from Qt's key handling: nothing may escape into Qt. A property that is no string
    // property refuses every text.
    try {
        return reference.checkValue(fr_text.toStdString()) ? Acceptable : Invalid;
    } catch (const std::exception&) {
        return Invalid;
    }
}
