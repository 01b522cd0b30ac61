#pragma once
// The fixture of the property widget connector tests: a fake provider with run-time properties, a
// form that holds the widgets, and a connector; plus a recorder of the connector's signals.

#include "gui/kqtuapplication.h"
#include "gui/kqtupropertywidgetconnector.h"
#include "gui/tests/guitestproperties.h"
#include "gui/tests/guitestsupport.h"

#include "foundation/core/kumutex.h"
#include "foundation/properties/kurtproperty.h"

#include <QObject>
#include <QString>
#include <QVector>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace guitest {

// Everything the connector emits, in order, as text: "int 5", "text 5", "float 0.37", "vector 4",
// "toggled 1", "activated 2", "shown 1", "enabled 0". Connected for the recorder's life.
struct ConnectorSignals
{
    explicit ConnectorSignals(KqtuPropertyWidgetConnector& connector)
    {
        using C = KqtuPropertyWidgetConnector;
        QObject::connect(&connector, qOverload<int>(&C::valueChanged), &context,
                         [this](int v) { seen.push_back("int " + QString::number(v)); });
        QObject::connect(&connector, qOverload<const QString&>(&C::valueChanged), &context,
                         [this](const QString& v) { seen.push_back("text " + v); });
        QObject::connect(&connector, qOverload<float>(&C::valueChanged), &context,
                         [this](float v) { seen.push_back("float " + QString::number(v)); });
        QObject::connect(&connector, qOverload<const QVector<int>&>(&C::valueChanged), &context,
                         [this](const QVector<int>& v) { seen.push_back("vector " + QString::number(v.size())); });
        QObject::connect(&connector, &C::toggled, &context,
                         [this](bool v) { seen.push_back("toggled " + QString::number(v)); });
        QObject::connect(&connector, &C::activated, &context,
                         [this](int v) { seen.push_back("activated " + QString::number(v)); });
        QObject::connect(&connector, &C::shown, &context,
                         [this](bool v) { seen.push_back("shown " + QString::number(v)); });
        QObject::connect(&connector, &C::enabled, &context,
                         [this](bool v) { seen.push_back("enabled " + QString::number(v)); });
    }
    std::vector<QString> seen;
    QObject context;
};

class ConnectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        KqtuApplication::resetForTests();
    }
    // No exception may be left for the next test.
    void TearDown() override { KqtuApplication::resetForTests(); }

    KuRtProperty& add(std::unique_ptr<KuRtProperty> property)
    {
        provider.addProperty(property.get());
        properties.push_back(std::move(property));
        return *properties.back();
    }
    // Unbinds the connector and drops the properties added: the next case of a table starts empty.
    void clearCase()
    {
        connector.connect(nullptr, nullptr, 0);
        for (const auto& property : properties)
            provider.removeProperty(property.get());
        properties.clear();
    }
    template <class T>
    T value(uint32_t id)
    {
        return provider.getConstPropertyReference(id).get<T>();
    }
    // A write that does not come from the connector's widget.
    template <class T>
    void setElsewhere(uint32_t id, const T& v)
    {
        provider.getPropertyReference(id).set(v);
    }

    // The application object exists before the fixture's widgets.
    const bool m_app = (app(), true);
    KuRecursiveMutex lock;
    FakeProvider provider;
    std::vector<std::unique_ptr<KuRtProperty>> properties;
    QWidget form;
    KqtuPropertyWidgetConnector connector;
};

} // namespace guitest
