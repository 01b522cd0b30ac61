/*
 * Tests the property list model and its item delegate over a fixture that registers eight
 * properties with a provider and then builds the model on that provider and a recursive lock. The
 * model shows one row per property, leaves out enum values, and has seven columns. The tests read
 * it through headerData and data by role. rowOf finds a row by matching the vertical header's hex
 * identifier, so tests look rows up by identifier rather than by position. Changes made on the
 * provider or on the property objects must appear as layoutChanged or dataChanged signals. The
 * delegate tests paint into images and create editors whose focus proxy is the type's widget.
 */
#include "gui/kqtupropertylistmodel.h"
#include "gui/kqtupropertyitemdelegate.h"
#include "gui/kqtupropertywidgetconnector.h"
#include "gui/tests/guitestproperties.h"
#include "gui/tests/guitestsupport.h"

#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/geometry/kurect.h"
#include "foundation/properties/kurtproperty.h"
#include "gui/kqtucolorbutton.h"
#include "gui/kqtuspinboxvector.h"
#include "image/kipcolor.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using guitest::makeProperty;
using P = KuBaseProperty;
using namespace kuPropertyAttrib;

// Property identifiers used by the fixture. The vertical header formats each with at least four
// hex digits, so kShort appears as 0x0012.
constexpr uint32_t kImagesReady = 0x3005;
constexpr uint32_t kDeviceImagesReady = 0x3011;
constexpr uint32_t kShort = 0x12;
constexpr uint32_t kName = 0x3100;
constexpr uint32_t kMode = 0x3101;
// Enum value identifiers hold the enum's identifier in the upper 16 bits and the value's index in
// the lower ones: 0x3101 << 16 | 0 is 0x31010000. The model gives such properties no row.
constexpr uint32_t kModeFree = kMode << 16 | 0;
constexpr uint32_t kModeTrigger = kMode << 16 | 1;
constexpr uint32_t kRoi = 0x3102;
constexpr uint32_t kSelected = 0x3103;

// Owns the property objects, the provider they are registered with, and the lock passed to the
// model, so every test starts from the same eight properties.
class PropertyListModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::app();
        // Arguments run identifier, name, type, value, minimum, maximum, step, writable, default,
        // description. The CellCase table below checks this order as "0 - 9 (1)" and default "3".
        add(makeProperty(kShort, "SHORT_ID", P::PROPERTY_TYPE_INT, KuVariant(3), KuVariant(0), KuVariant(9),
                         KuVariant(1), true, KuVariant(3), "short id"));
        // A read-only property. Its default and range are given but never shown, as the cell test
        // expects.
        add(makeProperty(kImagesReady, "GRAB_HOST_RINGBUFFER_IMAGES_READY_I", P::PROPERTY_TYPE_INT, KuVariant(2),
                         KuVariant(0), KuVariant(8), KuVariant(1), false, KuVariant(0), "images ready"));
        add(makeProperty(kDeviceImagesReady, "GRAB_DEVICE_RINGBUFFER_IMAGES_READY_I", P::PROPERTY_TYPE_INT,
                         KuVariant(1), KuVariant(0), KuVariant(8), KuVariant(1), false, KuVariant(0),
                         "device images ready"));
        // A string's limits are strings as well, and the empty step shows as "()" in the range
        // cell.
        add(makeProperty(kName, "NAME_S", P::PROPERTY_TYPE_STRING, KuVariant(std::string("camera")),
                         KuVariant(std::string("0")), KuVariant(std::string("16")), KuVariant(std::string()), true,
                         KuVariant(std::string("camera")), "camera name"));
        // An enum value carries only its index and a description. The enum cell shows that
        // description in place of the identifier.
        add(makeProperty(kModeFree, "MODE_FREE", P::PROPERTY_TYPE_INT, KuVariant(0), KuVariant(), KuVariant(),
                         KuVariant(), false, KuVariant(), "free running"));
        add(makeProperty(kModeTrigger, "MODE_TRIGGER", P::PROPERTY_TYPE_INT, KuVariant(1), KuVariant(), KuVariant(),
                         KuVariant(), false, KuVariant(), "triggered"));
        // The enum's value and default are identifiers of its value properties, kModeTrigger and
        // kModeFree. The cells show them as "triggered" and "free running".
        add(makeProperty(kMode, "MODE_E", P::PROPERTY_TYPE_ENUM, KuVariant(static_cast<unsigned long>(kModeTrigger)),
                         KuVariant(static_cast<unsigned long>(kModeFree)),
                         KuVariant(static_cast<unsigned long>(kModeTrigger)), KuVariant(), true,
                         KuVariant(static_cast<unsigned long>(kModeFree)), "grab mode"));
        add(makeProperty(kRoi, "ROI", P::PROPERTY_TYPE_KURECT_INT, KuVariant(KuRect<int>(0, 0, 64, 48)),
                         KuVariant(KuRect<int>(0, 0, 8, 8)), KuVariant(KuRect<int>(0, 0, 640, 480)),
                         KuVariant(KuRect<int>(1, 1, 8, 8)), true, KuVariant(KuRect<int>(0, 0, 640, 480)),
                         "region"));
        // Built only after all eight properties are registered, with no parent. The lock given
        // here is the one returned in each value cell's reference, as the EditRole test checks.
        model = std::make_unique<KqtuPropertyListModel>(nullptr, &provider, &lock);
    }

    // The provider keeps only the raw pointer, so ownership stays in properties and each object
    // outlives its registration. In setup order, properties.front() is kShort and properties[4] is
    // MODE_FREE.
    void add(std::unique_ptr<KuRtProperty> property)
    {
        provider.addProperty(property.get());
        properties.push_back(std::move(property));
    }
    // Scans the rows and compares each vertical header with the same 0x%1 format the model uses.
    // It returns -1 when no row matches, and model->index(-1, column) is then invalid, so cell
    // yields an empty QVariant.
    int rowOf(uint32_t id) const
    {
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->headerData(row, Qt::Vertical).toString() ==
                QStringLiteral("0x%1").arg(id, 4, 16, QLatin1Char('0')))
                return row;
        }
        return -1;
    }
    QVariant cell(uint32_t id, int column, int role = Qt::DisplayRole) const
    {
        return model->data(model->index(rowOf(id), column), role);
    }
    std::vector<QString> headerIds() const
    {
        std::vector<QString> ids;
        for (int row = 0; row < model->rowCount(); ++row)
            ids.push_back(model->headerData(row, Qt::Vertical).toString());
        return ids;
    }

    // Members are destroyed in reverse order, so the model goes before the provider and lock it
    // was given.
    KuRecursiveMutex lock;
    guitest::FakeProvider provider;
    std::vector<std::unique_ptr<KuRtProperty>> properties;
    std::unique_ptr<KqtuPropertyListModel> model;
};

// Eight registered properties minus the two enum values leave six rows. They are ordered by
// identifier, and child indexes have no rows or columns.
TEST_F(PropertyListModelTest, RowsAreThePropertiesWithoutEnumValuesInSevenColumns)
{
    EXPECT_EQ(headerIds(), (std::vector<QString>{"0x0012", "0x3005", "0x3011", "0x3100", "0x3101", "0x3102"}));
    EXPECT_EQ(model->columnCount(), 7);
    EXPECT_EQ(model->columnCount(model->index(0, 0)), 0);
    EXPECT_EQ(model->rowCount(model->index(0, 0)), 0);
    EXPECT_FALSE(model->parent(model->index(1, 1)).isValid());
    const std::vector<QString> headers = {"name",         "value",    "description",          "default",
                                          "range (step)", "selector", "additional attributes"};
    for (int column = 0; column < 7; ++column)
        EXPECT_EQ(model->headerData(column, Qt::Horizontal).toString(), headers[size_t(column)]);
    EXPECT_FALSE(model->headerData(7, Qt::Horizontal).isValid());
    EXPECT_FALSE(model->headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    // Rows run 0 to 5, so the header of row 6 is empty, like the data and flags of index(6, ...).
    EXPECT_FALSE(model->headerData(6, Qt::Vertical).isValid());
    // Cells outside the table give nothing.
    EXPECT_FALSE(model->data(model->index(6, 0)).isValid());
    EXPECT_FALSE(model->data(model->index(0, 7)).isValid());
    EXPECT_FALSE(model->data(QModelIndex()).isValid());
    // An index outside the table is neither enabled nor selectable.
    EXPECT_EQ(model->flags(model->index(6, 1)), Qt::NoItemFlags);
}

TEST_F(PropertyListModelTest, IdentifiersShowWithFourHexDigitsInHeaderAndNameToolTip)
{
    EXPECT_EQ(cell(kImagesReady, 0).toString(), "GRAB_HOST_RINGBUFFER_IMAGES_READY_I");
    // The tooltip pads the identifier the same way the header does: 0x12 becomes 0x0012.
    EXPECT_EQ(cell(kImagesReady, 0, Qt::ToolTipRole).toString(), "symbolic name of property 0x3005");
    EXPECT_EQ(cell(kShort, 0, Qt::ToolTipRole).toString(), "symbolic name of property 0x0012");
    EXPECT_EQ(model->headerData(0, Qt::Vertical).toString(), "0x0012");
}

// One expected row. An empty defaultValue or range means the cell must hold no data at all, not an
// empty string.
struct CellCase
{
    uint32_t id;
    QString value;
    QString defaultValue; // empty: none shown
    QString range;        // empty: none shown
    bool editable;
};

TEST_F(PropertyListModelTest, CellsShowValueDefaultAndRangeByTypeAndWritability)
{
    const std::vector<CellCase> cases = {
        {kShort, "3", "3", "0 - 9 (1)", true},
        // Read-only: no default, no range, the value cannot be edited.
        {kImagesReady, "2", "", "", false},
        // A string without its quotes.
        {kName, "camera", "camera", "0 - 16 ()", true},
        // An enum by its values' descriptions, without range.
        {kMode, "triggered", "free running", "", true},
        {kRoi, "[0,0,64,48]", "[0,0,640,480]", "[0,0,8,8] - [0,0,640,480] ([1,1,8,8])", true},
    };
    // The tooltips are built from the name in column 0, so each case checks them against that
    // property's own name.
    for (const CellCase& c : cases) {
        SCOPED_TRACE(c.id);
        const QString name = cell(c.id, 0).toString();
        EXPECT_EQ(cell(c.id, 1).toString(), c.value);
        EXPECT_EQ(cell(c.id, 1, Qt::ToolTipRole).toString(), "current value of " + name);
        EXPECT_EQ(cell(c.id, 2, Qt::ToolTipRole).toString(), "description of " + name);
        // Column 3 is valid exactly when a default is shown. For the read-only kImagesReady it
        // stays invalid.
        EXPECT_EQ(cell(c.id, 3).isValid(), !c.defaultValue.isEmpty());
        EXPECT_EQ(cell(c.id, 3).toString(), c.defaultValue);
        EXPECT_EQ(cell(c.id, 3, Qt::ToolTipRole).isValid(), !c.defaultValue.isEmpty());
        EXPECT_EQ(cell(c.id, 4).toString(), c.range);
        // With no range shown, the range tooltip is also absent, and toString of an invalid
        // QVariant gives the empty QString.
        EXPECT_EQ(cell(c.id, 4, Qt::ToolTipRole).toString(),
                  c.range.isEmpty() ? QString() : "allowed value range and stepping value of " + name);
        // No selector and no additional attribute on these properties.
        EXPECT_FALSE(cell(c.id, 5).isValid());
        EXPECT_FALSE(cell(c.id, 6).isValid());
        const QModelIndex value = model->index(rowOf(c.id), 1);
        // Only the value column of a writable property is editable. A read-only value cell is not
        // even enabled.
        EXPECT_EQ(model->flags(value), c.editable ? Qt::ItemIsEditable | Qt::ItemIsEnabled : Qt::NoItemFlags);
        EXPECT_EQ(model->flags(model->index(rowOf(c.id), 2)), Qt::ItemIsEnabled);
        // Nothing else is offered: no other role, no editing through the model.
        EXPECT_FALSE(model->data(model->index(rowOf(c.id), 0), Qt::EditRole).isValid());
        // The model refuses setData. Writes go through the delegate's editors and their connector,
        // as the editor tests below show.
        EXPECT_FALSE(model->setData(value, QVariant(5)));
    }
    EXPECT_EQ(cell(kMode, 2).toString(), "grab mode");
}

// The EditRole of a value cell wraps a KuPropertyReference. Editors are built from it, and a cell
// without one gets no editor.
TEST_F(PropertyListModelTest, TheValueCellCarriesAReferenceWithTheModelsLock)
{
    const QVariant data = cell(kShort, 1, Qt::EditRole);
    // Checked by the registered type's name before value<>() is called, so a wrong payload fails
    // here instead of yielding a default reference.
    ASSERT_EQ(data.metaType().name(), QByteArray("KuPropertyReference"));
    const KuPropertyReference reference = data.value<KuPropertyReference>();
    ASSERT_TRUE(reference.isValid());
    EXPECT_EQ(reference.getProvider(), &provider);
    EXPECT_EQ(reference.getLock(), &lock);
    EXPECT_EQ(reference.getId(), kShort);
    // properties.front() is kShort, so the reference points at the object registered in SetUp, not
    // at a copy.
    EXPECT_EQ(reference.getProperty(), properties.front().get());
}

TEST_F(PropertyListModelTest, ASelectorNamesItsProperty)
{
    // A property whose selector attribute names another property of the container.
    class Selected : public KuRtProperty
    {
    public:
        using KuRtProperty::KuRtProperty;
        // Adds two attributes that the base property lacks. The selector answers the enum's
        // identifier, and the actual value answers 2.5.
        KuVariant getAttrib(uint32_t attrib) override
        {
            if (attrib == PROPERTY_ATTRIB_SELECTOR)
                return KuVariant(static_cast<unsigned long>(kMode));
            if (attrib == PROPERTY_ATTRIB_ACTUAL)
                return KuVariant(2.5f);
            // Sets both attribute bits in the read mask the base reports, so the model treats the
            // selector and the actual value as readable.
            if (attrib == PROPERTY_ATTRIB_READMASK)
                return KuVariant(KuRtProperty::getAttrib(attrib).get<int>() | int(PROPERTY_ATTRIB_SELECTOR) |
                                 int(PROPERTY_ATTRIB_ACTUAL));
            return KuRtProperty::getAttrib(attrib);
        }
    };
    auto selected = std::make_unique<Selected>(kSelected, "SELECTED_F", "selected", P::PROPERTY_TYPE_FLOAT,
                                               KuVariant(2.0f), true, KuVariant(2.0f), KuVariant(0.0f),
                                               KuVariant(4.0f), KuVariant(0.5f), P::PROPERTY_TYPE_ACTION);
    // Registered after the model was built, so its row must appear through the provider's
    // notification.
    provider.addProperty(selected.get());
    // The selector cell names the target by padded identifier and symbolic name.
    EXPECT_EQ(cell(kSelected, 5).toString(), "0x3101 MODE_E");
    EXPECT_EQ(cell(kSelected, 5, Qt::ToolTipRole).toString(), "selector property of SELECTED_F");
    // The additional attributes read NAME=value, and the text ends in a space after the attribute.
    EXPECT_EQ(cell(kSelected, 6).toString(), "ACTUAL=2.5 ");
    EXPECT_EQ(cell(kSelected, 6, Qt::ToolTipRole).toString(), "additional attributes of SELECTED_F");
    // Unregistered before selected goes out of scope, so the provider holds no pointer to a
    // destroyed object.
    provider.removeProperty(selected.get());
}

TEST_F(PropertyListModelTest, HidingTwoPropertiesRemovesExactlyTheirRows)
{
    int layouts = 0;
    QObject::connect(model.get(), &QAbstractItemModel::layoutChanged, [&layouts] { ++layouts; });
    // Each call hides one identifier and emits one layoutChanged, which gives the count of 2
    // below.
    model->setPropertiesVisible(kImagesReady, false, 1);
    model->setPropertiesVisible(kDeviceImagesReady, false, 1);
    EXPECT_EQ(headerIds(), (std::vector<QString>{"0x0012", "0x3100", "0x3101", "0x3102"}));
    EXPECT_EQ(layouts, 2);
    // Shown again, the row returns at its place in identifier order, between 0x0012 and 0x3100.
    model->setPropertiesVisible(kImagesReady, true, 1);
    EXPECT_EQ(headerIds(), (std::vector<QString>{"0x0012", "0x3005", "0x3100", "0x3101", "0x3102"}));
}

TEST_F(PropertyListModelTest, AddingOrRemovingAPropertyRelaysOutTheView)
{
    QTableView view;
    view.setModel(model.get());
    view.resize(600, 300);
    // The view's header count follows the model, so it shows that the view has been laid out
    // again.
    EXPECT_EQ(view.verticalHeader()->count(), 6);
    int about = 0;
    int layouts = 0;
    QObject::connect(model.get(), &QAbstractItemModel::layoutAboutToBeChanged, [&] { ++about; });
    // Every layoutChanged must come after exactly one layoutAboutToBeChanged: about must be one
    // ahead when this runs.
    QObject::connect(model.get(), &QAbstractItemModel::layoutChanged, [&] {
        EXPECT_EQ(about, layouts + 1);
        ++layouts;
    });
    // 0x3004 sorts between 0x0012 and 0x3005, so it takes row 1 and pushes the others down.
    add(makeProperty(0x3004, "FRAMERATE_ESTIMATED_F", P::PROPERTY_TYPE_FLOAT, KuVariant(25.0f)));
    EXPECT_EQ(layouts, 1);
    EXPECT_EQ(view.verticalHeader()->count(), 7);
    EXPECT_EQ(model->headerData(1, Qt::Vertical).toString(), "0x3004");
    // properties.back() is the property just added, so this undoes the add and the count returns
    // to 6.
    provider.removeProperty(properties.back().get());
    EXPECT_EQ(layouts, 2);
    EXPECT_EQ(view.verticalHeader()->count(), 6);
}

TEST_F(PropertyListModelTest, AttributeChangesRepaintTheirCells)
{
    std::vector<std::pair<int, int>> changed;
    QObject::connect(model.get(), &QAbstractItemModel::dataChanged,
                     [&changed](const QModelIndex& first, const QModelIndex& last) {
                         // Every notification covers one cell, so first and last are equal and the
                         // vector lists cells one by one.
                         EXPECT_EQ(first, last);
                         changed.emplace_back(first.row(), first.column());
                     });
    const int row = rowOf(kShort);
    // A value write repaints only the value cell, column 1.
    provider.getPropertyReference(kShort).set(5);
    EXPECT_EQ(changed, (std::vector<std::pair<int, int>>{{row, 1}}));
    changed.clear();
    // A new description repaints only column 2.
    properties.front()->setImpl(PROPERTY_ATTRIB_DESCRIPTION, KuVariant(std::string("shorter id")));
    EXPECT_EQ(changed, (std::vector<std::pair<int, int>>{{row, 2}}));
    changed.clear();
    // Read-only now, with a new range: value, default and range.
    properties.front()->assign(kShort, "SHORT_ID", "shorter id", P::PROPERTY_TYPE_INT, KuVariant(5), false,
                               KuVariant(3), KuVariant(0), KuVariant(10), KuVariant(1), P::PROPERTY_TYPE_ACTION);
    // Made read-only with a new maximum: the value, default and range cells repaint. Column 2 is
    // not among them, because the description is unchanged.
    EXPECT_EQ(changed, (std::vector<std::pair<int, int>>{{row, 1}, {row, 3}, {row, 4}}));
    // Now read-only, the row shows no range at all, although the maximum changed to 10.
    EXPECT_FALSE(cell(kShort, 4).isValid());
    // An enum value has no row: its new description repaints the cells of its enum property, which
    // the container announces as changed in value, default and range.
    changed.clear();
    // properties[4] is MODE_FREE, the enum's default, so its new description shows in the enum's
    // default cell.
    properties[4]->setImpl(PROPERTY_ATTRIB_DESCRIPTION, KuVariant(std::string("free")));
    const int mode = rowOf(kMode);
    EXPECT_EQ(changed, (std::vector<std::pair<int, int>>{{mode, 1}, {mode, 3}, {mode, 4}}));
    EXPECT_EQ(cell(kMode, 3).toString(), "free");
}

// ---- the item delegate ----

// Records the font each cell's text is drawn with.
class FontRecordingDelegate : public KqtuPropertyItemDelegate
{
public:
    // Mutable because drawDisplay is const. One entry is recorded per text drawn, true when the
    // font is bold.
    mutable std::vector<bool> bold;

protected:
    // Records the font and then draws as usual, so the test sees exactly the option the base
    // delegate prepared.
    void drawDisplay(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect,
                     const QString& text) const override
    {
        bold.push_back(option.font.bold());
        KqtuPropertyItemDelegate::drawDisplay(painter, option, rect, text);
    }
};

// A fresh option with an enabled state and a plain font, so any bold text must come from the
// delegate.
QStyleOptionViewItem cellOption(const QRect& fcr_rect)
{
    QStyleOptionViewItem option;
    option.rect = fcr_rect;
    option.state = QStyle::State_Enabled;
    option.font = QFont();
    return option;
}

TEST_F(PropertyListModelTest, AValueThatDiffersFromItsDefaultIsDrawnBold)
{
    FontRecordingDelegate delegate;
    QImage image(200, 30, QImage::Format_ARGB32);
    QPainter painter(&image);
    const QModelIndex value = model->index(rowOf(kShort), 1);
    // The value 3 equals the default 3, so the first entry is false.
    delegate.paint(&painter, cellOption(QRect(0, 0, 200, 30)), value);
    // Now 7 against a default of 3, so the second paint is bold.
    provider.getPropertyReference(kShort).set(7);
    delegate.paint(&painter, cellOption(QRect(0, 0, 200, 30)), value);
    // A read-only value is never bold; an empty rectangle paints nothing.
    delegate.paint(&painter, cellOption(QRect(0, 0, 200, 30)), model->index(rowOf(kImagesReady), 1));
    // An empty rectangle draws no text, so only three entries are recorded.
    delegate.paint(&painter, cellOption(QRect()), value);
    EXPECT_EQ(delegate.bold, (std::vector<bool>{false, true, false}));
}

TEST_F(PropertyListModelTest, AColourCellShowsASwatchBeforeItsText)
{
    guitest::ColorProperty colour(0x3200, "OVERLAY_COLOR", KipColor(255, 128, 0, 255), KipColor(255, 128, 0, 255));
    provider.addProperty(&colour);
    KqtuPropertyItemDelegate delegate;
    // 27 pixels high, so the swatch at y 3 with height 20 fits, ending at row 22.
    QImage image(200, 27, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
        // The painter lives in its own block, so painting is finished before the pixels are read.
        QPainter painter(&image);
        delegate.paint(&painter, cellOption(QRect(0, 0, 200, 27)), model->index(rowOf(0x3200), 1));
    }
    // The swatch is 28 by 20 at (4, 3): its lower-left corner holds the plain colour.
    EXPECT_EQ(image.pixelColor(4, 3 + 19), QColor(255, 128, 0));
    EXPECT_EQ(image.pixelColor(4 + 10, 3 + 19), QColor(255, 128, 0));
    // Opaque over the checkerboard: almost the colour ((c * 255) >> 8).
    EXPECT_EQ(image.pixelColor(4 + 27, 3), QColor(254, 127, 0));
    // Nothing left of and above the swatch.
    EXPECT_EQ(image.pixelColor(2, 12), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(4 + 14, 2), QColor(Qt::white));
    provider.removeProperty(&colour);
}

// toolButtons counts reset buttons: 1 for writable properties with a value, 0 for the action and
// for the read-only kImagesReady.
struct EditorCase
{
    uint32_t id;
    const char* widgetClass;
    int toolButtons;
};

TEST_F(PropertyListModelTest, EditorsAreTheTypesWidgetWithAConnectorAndTheResetButton)
{
    // An action has no value, so its editor gets no reset button.
    auto action = makeProperty(0x3300, "RESTART", P::PROPERTY_TYPE_ACTION, KuVariant());
    auto flag = makeProperty(0x3301, "ENABLE_B", P::PROPERTY_TYPE_BOOL, KuVariant(true), KuVariant(false),
                             KuVariant(true));
    auto gain = makeProperty(0x3302, "GAIN_F", P::PROPERTY_TYPE_FLOAT, KuVariant(1.0f), KuVariant(0.0f),
                             KuVariant(4.0f), KuVariant(0.25f));
    guitest::ColorProperty colour(0x3303, "OVERLAY_COLOR", KipColor(255, 128, 0, 255), KipColor(0, 0, 0, 255));
    // Registered after the model, so their rows are found by identifier like the others.
    for (KuBaseProperty* property : std::vector<KuBaseProperty*>{action.get(), flag.get(), gain.get(), &colour})
        provider.addProperty(property);
    const std::vector<EditorCase> cases = {
        {kShort, "QSpinBox", 1},         {kName, "QLineEdit", 1},       {kMode, "QComboBox", 1},
        {kRoi, "KqtuSpinBoxVector", 1},  {0x3300, "QPushButton", 0},    {0x3301, "QComboBox", 1},
        {0x3302, "QDoubleSpinBox", 1},   {0x3303, "KqtuColorButton", 1}, {kImagesReady, "QSpinBox", 0},
    };
    KqtuPropertyItemDelegate delegate;
    QWidget view;
    for (const EditorCase& c : cases) {
        SCOPED_TRACE(c.widgetClass);
        // The editor is parented to view but owned here. Deleting it at the end of each pass also
        // removes it from view's children.
        std::unique_ptr<QWidget> editor(
            delegate.createEditor(&view, QStyleOptionViewItem(), model->index(rowOf(c.id), 1)));
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->parentWidget(), &view);
        // The editor is a container, and its focus proxy is the type's widget that the case table
        // names.
        QWidget* widget = editor->focusProxy();
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(widget->inherits(c.widgetClass)) << widget->metaObject()->className();
        EXPECT_EQ(editor->toolTip(), cell(c.id, 0).toString());
        EXPECT_TRUE(editor->autoFillBackground());
        // Exactly one connector binds the widget to the cell's property reference.
        EXPECT_EQ(editor->findChildren<KqtuPropertyWidgetConnector*>().size(), 1);
        EXPECT_EQ(int(editor->findChildren<QToolButton*>().size()), c.toolButtons);
        // Enabled by writability.
        EXPECT_EQ(widget->isEnabled(), provider.isPropertyWritable(c.id));
    }
    const std::unique_ptr<QWidget> actionEditor(
        delegate.createEditor(&view, QStyleOptionViewItem(), model->index(rowOf(0x3300), 1)));
    EXPECT_EQ(static_cast<QPushButton*>(actionEditor->focusProxy())->text(), "Do!");
    // A cell without a reference gets no editor.
    EXPECT_EQ(delegate.createEditor(&view, QStyleOptionViewItem(), model->index(rowOf(kShort), 0)), nullptr);
    EXPECT_EQ(delegate.createEditor(&view, QStyleOptionViewItem(), QModelIndex()), nullptr);
    for (KuBaseProperty* property : std::vector<KuBaseProperty*>{action.get(), flag.get(), gain.get(), &colour})
        provider.removeProperty(property);
}

TEST_F(PropertyListModelTest, AnEditorWritesAtOnceAndItsResetButtonRestoresTheDefault)
{
    KqtuPropertyItemDelegate delegate;
    QWidget view;
    std::unique_ptr<QWidget> editor(
        delegate.createEditor(&view, QStyleOptionViewItem(), model->index(rowOf(kShort), 1)));
    ASSERT_NE(editor, nullptr);
    // The cast holds because an int property's editor proxy is a QSpinBox, as the previous test
    // checks.
    auto* spin = static_cast<QSpinBox*>(editor->focusProxy());
    EXPECT_EQ(spin->value(), 3);
    EXPECT_EQ(spin->maximum(), 9);
    // The change reaches the property at once, with no commit through the model, and the cell
    // shows it on the next read.
    spin->setValue(6);
    EXPECT_EQ(provider.getConstPropertyReference(kShort).get<int>(), 6);
    EXPECT_EQ(cell(kShort, 1).toString(), "6");
    auto* reset = editor->findChild<QToolButton*>();
    ASSERT_NE(reset, nullptr);
    // The reset action's text includes the default, 3 here.
    EXPECT_EQ(reset->defaultAction()->text(), "reset to default value (3)");
    reset->click();
    EXPECT_EQ(provider.getConstPropertyReference(kShort).get<int>(), 3);
    EXPECT_EQ(spin->value(), 3);

    // Read-only from now on: the reset button follows the editor's enabled state.
    properties.front()->assign(kShort, "SHORT_ID", "short id", P::PROPERTY_TYPE_INT, KuVariant(3), false, KuVariant(3),
                               KuVariant(0), KuVariant(9), KuVariant(1), P::PROPERTY_TYPE_ACTION);
    EXPECT_FALSE(spin->isEnabled());
    EXPECT_FALSE(reset->isEnabled());
}

TEST_F(PropertyListModelTest, VectorCellsAskForTheirEditorsSize)
{
    // Only vector cells answer a size hint. The int cell below answers nothing.
    const QVariant hint = cell(kRoi, 1, Qt::SizeHintRole);
    ASSERT_TRUE(hint.isValid());
    KqtuPropertyItemDelegate delegate;
    const std::unique_ptr<QWidget> editor(
        delegate.createEditor(nullptr, QStyleOptionViewItem(), model->index(rowOf(kRoi), 1)));
    EXPECT_EQ(hint.toSize(), editor->sizeHint());
    EXPECT_FALSE(cell(kShort, 1, Qt::SizeHintRole).isValid());
}

} // namespace
