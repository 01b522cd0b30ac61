#include "gui/kqtupropertystringvalidator.h"
#include "gui/kqtupropertywidgetconnector.h"
#include "gui/tests/guitestsupport.h"

#include "foundation/core/kumutex.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyprovider.h"

#include <QLineEdit>
#include <QObject>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

class StringValidatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::app();
        provider.addProperty(&path);
        provider.addProperty(&ring);
    }
    // The validator reads through its connector, bound here without a widget.
    KqtuPropertyWidgetConnector* bind(KuPropertyInterface* container, uint32_t id)
    {
        connector.connect(nullptr, container, id, &lock);
        return &connector;
    }

    KuRecursiveMutex lock;
    KqtuPropertyWidgetConnector connector;
    KuPropertyProvider provider;
    // A string property whose texts are 2 to 4 characters long.
    KuProperty<PROPID_DEFAULT_DATA_PATH_S> path{"ab", "ab", "2", "4", "", true, "data path"};
    KuProperty<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I> ring{4, 8, 1, 64, 1, true, "ring buffer"};
};

struct TextCase
{
    QString text;
    QValidator::State state;
};

TEST_F(StringValidatorTest, AcceptsExactlyTheTextsThePropertyAcceptsAndNothingIsIntermediate)
{
    const KqtuPropertyStringValidator validator(bind(&provider, PROPID_DEFAULT_DATA_PATH_S));
    EXPECT_EQ(validator.parent(), &connector);
    const std::vector<TextCase> cases = {
        {"", QValidator::Invalid},      {"a", QValidator::Invalid},      {"ab", QValidator::Acceptable},
        {"abcd", QValidator::Acceptable}, {"abcde", QValidator::Invalid}, {"/tmp", QValidator::Acceptable},
    };
    for (const TextCase& c : cases) {
        QString text = c.text;
        int position = int(text.size());
        EXPECT_EQ(validator.validate(text, position), c.state) << c.text.toStdString();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(position, c.text.size());
    }
}

TEST_F(StringValidatorTest, EveryTextIsInvalidWithoutAStringProperty)
{
    // Unbound, a missing property, and another value type (the property's type mismatch does not
    // escape into Qt's key handling).
    const std::vector<std::pair<KuPropertyInterface*, uint32_t>> bindings = {
        {nullptr, 0}, {&provider, PROPID_GRAB_CONFIG_DESCRIPTION_S}, {&provider, PROPID_GRAB_HOST_RINGBUFFER_SIZE_I}};
    for (const auto& [container, id] : bindings) {
        const KqtuPropertyStringValidator validator(bind(container, id));
        for (QString text : {QString(), QString("ab"), QString("12")}) {
            int position = 0;
            EXPECT_EQ(validator.validate(text, position), QValidator::Invalid) << text.toStdString();
        }
    }
}

TEST_F(StringValidatorTest, ALineEditKeepsOnlyAcceptedTexts)
{
    QLineEdit edit;
    edit.setValidator(new KqtuPropertyStringValidator(bind(&provider, PROPID_DEFAULT_DATA_PATH_S)));
    edit.setText("abc");
    EXPECT_TRUE(edit.hasAcceptableInput());
    // Typing past the property's length limit is refused; deleting below it as well.
    edit.insert("de");
    EXPECT_EQ(edit.text(), "abc");
    edit.end(false);
    edit.backspace();
    EXPECT_EQ(edit.text(), "ab");
    edit.backspace();
    EXPECT_EQ(edit.text(), "ab");
    // A property whose limits change is followed at the next key.
    path.setData("ab", "ab", "2", "5", "", true);
    edit.insert("xyzw");
    EXPECT_EQ(edit.text(), "ab");
    edit.insert("xyz");
    EXPECT_EQ(edit.text(), "abxyz");
}

} // namespace
