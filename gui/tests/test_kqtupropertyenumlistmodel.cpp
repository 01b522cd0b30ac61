/*
 * Tests KqtuPropertyEnumListModel, a list model whose rows are the values an enum or boolean
 * property accepts. The model is built from a KqtuPropertyWidgetConnector bound, without a widget,
 * to a property container and a property id. Through that container it reads the property and the
 * KuPropertyEnumval object of each value, under the connector's lock. An enum row needs a value
 * between the property's minimum and maximum and a value object in the container. UserRole gives
 * the value, and DisplayRole and EditRole give the object's description. rebuild recomputes the
 * rows and signals a layout change only when they differ, while descriptionChanged repaints a
 * single row.
 */
#include "gui/kqtupropertyenumlistmodel.h"
#include "gui/kqtupropertywidgetconnector.h"
#include "gui/tests/guitestsupport.h"

#include "foundation/core/kucallback.h"
#include "foundation/core/kumutex.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyprovider.h"

#include <QComboBox>
#include <QObject>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// The renderer preference's enum values, as the application declares them.
KU_PROPERTY_ENUMVAL(PROPID_RENDERER_D3D9, PROPID_RENDERER_E, 0)
KU_PROPERTY_ENUMVAL(PROPID_RENDERER_DDRAW7, PROPID_RENDERER_E, 1)
KU_PROPERTY_ENUMVAL(PROPID_RENDERER_QTIMAGE, PROPID_RENDERER_E, 2)
KU_PROPERTY_ENUMVAL(PROPID_RENDERER_SDL, PROPID_RENDERER_E, 3)

namespace {

using namespace kuPropertyAttrib;
using Renderer = KuProperty<PROPID_RENDERER_E>;
using AskFilenames = KuProperty<PROPID_ASK_FILENAMES_B>;

// Counts the model's layout and data signals.
struct Signals
{
    // Signals are counted from construction on, so only changes after this point are seen.
    explicit Signals(QAbstractItemModel& model)
    {
        QObject::connect(&model, &QAbstractItemModel::layoutAboutToBeChanged, [this] { ++aboutToChange; });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, [this] { ++changed; });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& first, const QModelIndex& last) {
                             dataRows.push_back(first.row());
                             // Each dataChanged must cover one cell in column 0; the row is stored
                             // for the test to compare.
                             EXPECT_EQ(first, last);
                             EXPECT_EQ(first.column(), 0);
                         });
    }
    int aboutToChange = 0;
    int changed = 0;
    std::vector<int> dataRows;
};

// The model reads through its connector, bound here without a widget: the connector's reference
// holds the container, its lock and the identifier; the property itself is resolved by the model
// through the container.
class EnumModelTest : public ::testing::Test
{
protected:
    // The application must exist before any model or combo box is made.
    void SetUp() override { guitest::app(); }

    // Rebinds the one fixture connector with no widget, the given container and id, and the
    // fixture's lock. It returns the connector for the model constructor.
    KqtuPropertyWidgetConnector* bind(KuPropertyInterface* container, uint32_t id)
    {
        connector.connect(nullptr, container, id, &lock);
        return &connector;
    }
    // The item values (UserRole) of all rows, checking that each row's description is shown.
    static std::vector<unsigned long> items(const KqtuPropertyEnumListModel& model)
    {
        std::vector<unsigned long> values;
        for (int row = 0; row < model.rowCount(); ++row) {
            const QVariant value = model.data(model.index(row), Qt::UserRole);
            // Enum values come back as unsigned int; boolean rows give Bool instead.
            EXPECT_EQ(value.typeId(), QMetaType::UInt) << row;
            values.push_back(value.toUInt());
            uint32_t itemValue = 0;
            EXPECT_TRUE(model.itemValue(row, itemValue));
            EXPECT_EQ(itemValue, value.toUInt());
            EXPECT_EQ(model.rowOfValue(itemValue), row);
        }
        return values;
    }

    // Declared before the connector, so it is destroyed after the connector that holds its
    // address.
    KuRecursiveMutex lock;
    KqtuPropertyWidgetConnector connector;
    KuPropertyProvider provider;
    // The value objects are shared by all cases; a value gets a row only while its object is in
    // the bound container.
    KuPropertyEnumval<PROPID_RENDERER_D3D9> d3d9{"Direct3D 9"};
    KuPropertyEnumval<PROPID_RENDERER_DDRAW7> ddraw{"DirectDraw 7"};
    KuPropertyEnumval<PROPID_RENDERER_QTIMAGE> qtImage{"Qt image"};
    KuPropertyEnumval<PROPID_RENDERER_SDL> sdl{"SDL"};
};

struct EnumCase
{
    const char* name;
    unsigned long min;
    unsigned long max;
    bool withDdraw;
    std::vector<unsigned long> items;
};

// Example, "values above the maximum refused": the range D3D9..DDRAW7 with no DDRAW7 object leaves
// only D3D9. "minimum above maximum" yields no rows at all.
TEST_F(EnumModelTest, RowsAreTheAcceptedValuesThatHaveTheirOwnPropertyKeptDense)
{
    const std::vector<EnumCase> cases = {
        {"all values", PROPID_RENDERER_D3D9, PROPID_RENDERER_SDL, true,
         {PROPID_RENDERER_D3D9, PROPID_RENDERER_DDRAW7, PROPID_RENDERER_QTIMAGE, PROPID_RENDERER_SDL}},
        {"value without its object left out", PROPID_RENDERER_D3D9, PROPID_RENDERER_SDL, false,
         {PROPID_RENDERER_D3D9, PROPID_RENDERER_QTIMAGE, PROPID_RENDERER_SDL}},
        {"values below the minimum refused", PROPID_RENDERER_QTIMAGE, PROPID_RENDERER_SDL, true,
         {PROPID_RENDERER_QTIMAGE, PROPID_RENDERER_SDL}},
        {"values above the maximum refused", PROPID_RENDERER_D3D9, PROPID_RENDERER_DDRAW7, false,
         {PROPID_RENDERER_D3D9}},
        {"single value", PROPID_RENDERER_QTIMAGE, PROPID_RENDERER_QTIMAGE, true, {PROPID_RENDERER_QTIMAGE}},
        {"minimum above maximum", PROPID_RENDERER_SDL, PROPID_RENDERER_D3D9, true, {}},
        // The walk ends at the top of the 32-bit id space instead of wrapping round to 0.
        {"range up to 0xFFFFFFFF", 0xFFFFFFF0ul, 0xFFFFFFFFul, true, {}},
    };
    for (const EnumCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own container; the value objects move from one case's container to
        // the next.
        KuPropertyProvider container;
        // The third and fourth arguments are the accepted minimum and maximum, as the case names
        // show.
        Renderer renderer(c.min, c.min, c.min, c.max, 0ul, true, "renderer");
        container.addProperty(&renderer);
        container.addProperty(&d3d9);
        if (c.withDdraw)
            container.addProperty(&ddraw);
        container.addProperty(&qtImage);
        container.addProperty(&sdl);
        // The model builds its rows as soon as it is constructed; no rebuild call is needed.
        const KqtuPropertyEnumListModel model(bind(&container, PROPID_RENDERER_E));
        EXPECT_EQ(items(model), c.items);
        for (int row = 0; row < model.rowCount(); ++row) {
            // The expected text is read from the container by the row's value, used as the id of
            // its value object.
            const QString description =
                QString::fromUtf8(container.getConstPropertyReference(uint32_t(c.items[size_t(row)])).getDescription());
            EXPECT_EQ(model.data(model.index(row), Qt::DisplayRole).toString(), description);
            EXPECT_EQ(model.data(model.index(row), Qt::EditRole).toString(), description);
            // The model gives no tool tip.
            EXPECT_FALSE(model.data(model.index(row), Qt::ToolTipRole).isValid());
        }
        // The shared objects are taken out again before this case's container is destroyed.
        container.removeProperty(&renderer);
        container.removeProperty(&d3d9);
        container.removeProperty(&ddraw);
        container.removeProperty(&qtImage);
        container.removeProperty(&sdl);
    }
}

struct BoolCase
{
    const char* name;
    bool min;
    bool max;
    std::vector<QString> texts;
    std::vector<bool> values;
};

// A boolean property gives one row per accepted state, from min to max. Each row shows "false" or
// "true", returns a Bool in UserRole, and reports 0 or 1 through itemValue.
TEST_F(EnumModelTest, BooleanRowsAreTheAcceptedStates)
{
    const std::vector<BoolCase> cases = {
        {"both", false, true, {"false", "true"}, {false, true}},
        {"only true", true, true, {"true"}, {true}},
        {"only false", false, false, {"false"}, {false}},
    };
    for (const BoolCase& c : cases) {
        SCOPED_TRACE(c.name);
        KuPropertyProvider container;
        AskFilenames ask(c.min, c.min, c.min, c.max, false, true);
        container.addProperty(&ask);
        const KqtuPropertyEnumListModel model(bind(&container, PROPID_ASK_FILENAMES_B));
        ASSERT_EQ(model.rowCount(), int(c.texts.size()));
        for (int row = 0; row < model.rowCount(); ++row) {
            EXPECT_EQ(model.data(model.index(row), Qt::DisplayRole).toString(), c.texts[size_t(row)]);
            EXPECT_EQ(model.data(model.index(row), Qt::EditRole).toString(), c.texts[size_t(row)]);
            const QVariant user = model.data(model.index(row), Qt::UserRole);
            EXPECT_EQ(user.typeId(), QMetaType::Bool);
            EXPECT_EQ(user.toBool(), c.values[size_t(row)]);
            // Starts at 7, neither 0 nor 1, so the check proves itemValue wrote the value.
            uint32_t value = 7;
            EXPECT_TRUE(model.itemValue(row, value));
            EXPECT_EQ(value, uint32_t(c.values[size_t(row)]));
        }
        container.removeProperty(&ask);
    }
}

// No rows for three bindings: no container, an enum id whose property is missing (only a value
// object is present), and an integer property.
TEST_F(EnumModelTest, NoItemsWithoutAnEnumOrBooleanProperty)
{
    KuProperty<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I> ring(4, 8, 1, 64, 1, true, "ring buffer");
    provider.addProperty(&ring);
    provider.addProperty(&d3d9);
    const std::vector<std::pair<KuPropertyInterface*, uint32_t>> bindings = {
        {nullptr, 0}, {&provider, PROPID_RENDERER_E}, {&provider, PROPID_GRAB_HOST_RINGBUFFER_SIZE_I}};
    for (const auto& [container, id] : bindings) {
        KqtuPropertyEnumListModel model(bind(container, id));
        EXPECT_EQ(model.rowCount(), 0);
        EXPECT_FALSE(model.data(model.index(0), Qt::DisplayRole).isValid());
        // 7 shows that a failed itemValue leaves its output untouched.
        uint32_t value = 7;
        EXPECT_FALSE(model.itemValue(0, value));
        EXPECT_EQ(value, 7u);
        // Empty before and empty after, so rebuild reports no change.
        EXPECT_FALSE(model.rebuild());
    }
}

TEST_F(EnumModelTest, IsAChildOfTheConnector)
{
    // The model is a QObject child of the connector. Deleting it through unique_ptr removes it
    // from the connector's children first, so it is not deleted twice.
    const auto model = std::make_unique<KqtuPropertyEnumListModel>(bind(&provider, PROPID_RENDERER_E));
    EXPECT_EQ(model->parent(), &connector);
}

// The property and its values in the fixture's provider, bound as a connector binds it.
class BoundEnumModelTest : public EnumModelTest
{
protected:
    // The renderer property and all four value objects go into the fixture's provider. The
    // connector is bound before each test body builds its model.
    void SetUp() override
    {
        EnumModelTest::SetUp();
        provider.addProperty(&renderer);
        for (KuBaseProperty* value : std::vector<KuBaseProperty*>{&d3d9, &ddraw, &qtImage, &sdl})
            provider.addProperty(value);
        bind(&provider, PROPID_RENDERER_E);
    }

    // Accepts D3D9 to SDL, so all four values start with a row.
    Renderer renderer{PROPID_RENDERER_SDL, PROPID_RENDERER_SDL, PROPID_RENDERER_D3D9, PROPID_RENDERER_SDL, 0ul,
                      true, "renderer"};
};

TEST_F(BoundEnumModelTest, RebuildAnnouncesOneLayoutChangeOnlyWhenTheItemsChange)
{
    KqtuPropertyEnumListModel model(&connector);
    Signals seen(model);
    // Nothing changed since construction: false, and no layout signals.
    EXPECT_FALSE(model.rebuild());
    EXPECT_EQ(seen.aboutToChange, 0);
    EXPECT_EQ(seen.changed, 0);

    // A value object removed from the set: the rows behind it move up.
    provider.removeProperty(&ddraw);
    // One aboutToBeChanged/changed pair per rebuild that changes the rows.
    EXPECT_TRUE(model.rebuild());
    EXPECT_EQ(seen.aboutToChange, 1);
    EXPECT_EQ(seen.changed, 1);
    EXPECT_EQ(items(model),
              (std::vector<unsigned long>{PROPID_RENDERER_D3D9, PROPID_RENDERER_QTIMAGE, PROPID_RENDERER_SDL}));
    EXPECT_EQ(model.rowOfValue(PROPID_RENDERER_DDRAW7), -1);

    // A narrower range.
    renderer.setData(PROPID_RENDERER_SDL, PROPID_RENDERER_SDL, PROPID_RENDERER_QTIMAGE, PROPID_RENDERER_SDL, 0ul,
                     true);
    EXPECT_TRUE(model.rebuild());
    EXPECT_EQ(items(model), (std::vector<unsigned long>{PROPID_RENDERER_QTIMAGE, PROPID_RENDERER_SDL}));

    // A description change leaves the items as they are.
    sdl = KuPropertyEnumval<PROPID_RENDERER_SDL>("Simple DirectMedia Layer");
    EXPECT_FALSE(model.rebuild());
    // The counts stay at 2 from the two changing rebuilds: equal rows bring no layout signals.
    EXPECT_EQ(seen.aboutToChange, 2);
    EXPECT_EQ(seen.changed, 2);

    // clear empties the rows with its own layout change (the third pair). The following rebuild
    // restores the two rows of the range QTIMAGE..SDL.
    model.clear();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(seen.aboutToChange, 3);
    EXPECT_EQ(seen.changed, 3);
    EXPECT_TRUE(model.rebuild());
    EXPECT_EQ(model.rowCount(), 2);
}

// Rows are kept as last built. The row whose object was removed stays counted but gives no data,
// and the rows after it are unaffected.
TEST_F(BoundEnumModelTest, ARowWhoseValueObjectVanishedShowsNothingUntilTheRebuild)
{
    KqtuPropertyEnumListModel model(&connector);
    provider.removeProperty(&qtImage);
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_FALSE(model.data(model.index(2), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.data(model.index(2), Qt::UserRole).isValid());
    EXPECT_EQ(model.data(model.index(3), Qt::DisplayRole).toString(), "SDL");
}

TEST_F(BoundEnumModelTest, IndexesOutsideTheItemsGiveNothing)
{
    const KqtuPropertyEnumListModel model(&connector);
    // A list model has no children, so a valid parent has 0 rows.
    EXPECT_EQ(model.rowCount(model.index(0)), 0);
    EXPECT_FALSE(model.data(QModelIndex(), Qt::DisplayRole).isValid());
    // Row 4 is past the four rows, column 1 past the single column, and a child index has no data.
    EXPECT_FALSE(model.data(model.index(4), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.data(model.index(0, 1), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.data(model.index(0, 0, model.index(1)), Qt::DisplayRole).isValid());
    uint32_t value = 0;
    EXPECT_FALSE(model.itemValue(-1, value));
    EXPECT_FALSE(model.itemValue(4, value));
    // No row holds the value 0 here.
    EXPECT_EQ(model.rowOfValue(0), -1);
    // The defaults of a list model: selectable, enabled, not editable.
    EXPECT_EQ(model.flags(model.index(1)), Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);
}

// Forwards the container's attribute changes of the enum values to the model, as the connector does.
class EnumValueSink : public KuCallbackSink<KuPropertyAttribsChangedCallback>
{
public:
    EnumValueSink(KuPropertyInterface& container, KqtuPropertyEnumListModel& model) : m_model(model)
    {
        // The sink is registered with the container's attribute-change source, so each attribute
        // change of any property in it calls onCallback.
        static_cast<KuPropertyInterface::tAttribsChangedSource&>(container).connect(this, 1);
    }
    // Disconnects on destruction, so the container never calls a destroyed sink.
    ~EnumValueSink() override { disconnectAll(); }
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override
    {
        // Only ids whose upper 16 bits are PROPID_RENDERER_E are passed on, together with the
        // changed bits.
        if ((record.id >> 16) == PROPID_RENDERER_E)
            m_model.descriptionChanged(record.id, record.bits);
        return KuEmpty();
    }

private:
    KqtuPropertyEnumListModel& m_model;
};

// Chain under test: assigning a value object fires the container callback, the sink calls
// descriptionChanged, and the model emits dataChanged for that row, which the combo box shows.
TEST_F(BoundEnumModelTest, ANewDescriptionRepaintsItsRow)
{
    KqtuPropertyEnumListModel model(&connector);
    QComboBox combo;
    combo.setModel(&model);
    combo.setCurrentIndex(2);
    Signals seen(model);
    EnumValueSink sink(provider, model);

    qtImage = KuPropertyEnumval<PROPID_RENDERER_QTIMAGE>("Qt raster image");
    EXPECT_EQ(seen.dataRows, std::vector<int>{2});
    EXPECT_EQ(model.data(model.index(2), Qt::DisplayRole).toString(), "Qt raster image");
    EXPECT_EQ(combo.currentText(), "Qt raster image");

    // Only the description bit repaints, and only a value that has a row.
    model.descriptionChanged(PROPID_RENDERER_SDL, PROPERTY_ATTRIB_VALUE);
    model.descriptionChanged(PROPID_RENDERER_SDL + 1, PROPERTY_ATTRIB_DESCRIPTION);
    EXPECT_EQ(seen.dataRows, std::vector<int>{2});
    // The description bit together with other bits still repaints row 3.
    model.descriptionChanged(PROPID_RENDERER_SDL, PROPERTY_ATTRIB_DESCRIPTION | PROPERTY_ATTRIB_VALUE);
    EXPECT_EQ(seen.dataRows, (std::vector<int>{2, 3}));
    // A description change repaints one row and never changes the layout.
    EXPECT_EQ(seen.aboutToChange, 0);
}

TEST_F(BoundEnumModelTest, RebuildHoldsTheConnectorsLock)
{
    // A lock that counts how deep it is held while the container is read.
    struct CountingLock : KuMutexBase
    {
        // taken counts every lock call; depth returns to 0 only when each lock is matched by an
        // unlock.
        void lock() override { ++depth; ++taken; }
        void unlock() override { --depth; }
        int depth = 0;
        int taken = 0;
    } counting;
    connector.connect(nullptr, &provider, PROPID_RENDERER_E, &counting);
    // Binding may lock too, so the count is taken after it.
    const int bound = counting.taken;
    {
        KqtuPropertyEnumListModel model(&connector);
        EXPECT_EQ(model.rowCount(), 4);
        // Building the rows in the constructor takes the lock and releases it.
        EXPECT_GT(counting.taken, bound);
        EXPECT_EQ(counting.depth, 0);
        const int taken = counting.taken;
        EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole).toString(), "Direct3D 9");
        // data takes the lock again to read the description.
        EXPECT_GT(counting.taken, taken);
        EXPECT_EQ(counting.depth, 0);
    }
    // The lock dies with this test: the connector lets go of it first.
    connector.connect(nullptr, nullptr, 0);
}

} // namespace
