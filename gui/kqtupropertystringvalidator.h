#pragma once
// KqtuPropertyStringValidator: the validator of a QLineEdit bound to a string property by a
// property widget connector. A text is Acceptable exactly when the property would accept it as its
// value (length limits and the other string rules of the property), otherwise Invalid; there is no
// Intermediate state, so the line edit never holds a text the property refuses.
//
// Reads the property through its connector's property reference (the connector owns the validator,
// which is its child), so a rebind of the connector is seen at the next key.

#include <QValidator>

class KqtuPropertyWidgetConnector;

class KqtuPropertyStringValidator : public QValidator
{
    Q_OBJECT

public:
    // fp_connector becomes the Qt parent.
    explicit KqtuPropertyStringValidator(KqtuPropertyWidgetConnector* fp_connector);
    ~KqtuPropertyStringValidator() override;

    State validate(QString& fr_text, int& fr_position) const override;

private:
    KqtuPropertyWidgetConnector* mp_connector;
};
