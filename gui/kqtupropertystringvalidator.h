#pragma once
// KqtuPropertyStringValidator: the validator of a QLineEdit bound to a string property by a
// property widget connector. A text is Acceptable exactly when the property would accept it as its
// value (length limits and the other string rules of the property), otherwise Invalid; there is no
// Intermediate state, so the line edit never holds a text the property refuses.
//
// Reads the property through the connector's property reference (not owned; the connector owns
// both and the validator is its child), so a rebind of the connector is seen at the next key.

#include <QValidator>

class KuPropertyReference;

class KqtuPropertyStringValidator : public QValidator
{
    Q_OBJECT

public:
    // fp_connector: the connector, which becomes the Qt parent; fp_reference: the connector's
    // property reference, which must outlive the validator.
    KqtuPropertyStringValidator(QObject* fp_connector, const KuPropertyReference* fp_reference);
    ~KqtuPropertyStringValidator() override;

    State validate(QString& fr_text, int& fr_position) const override;

private:
    const KuPropertyReference* mp_reference;
};
