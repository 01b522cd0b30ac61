// The catalogue's construction forms and value rules at work: single-value, copy and full objects,
// value assignment with its one change report, enum values in a provider, the region-of-interest
// check, the rectangle that takes any value, the monochrome gain alias and the action entries.
#include "foundation/properties/kupropcatalogue.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyalias.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kxpropertyerror.h"
#include "foundation/properties/tests/testproperties.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using namespace kuPropertyAttrib;
using proptest::AttribChange;
using proptest::Recorder;
using proptest::thrownText;

namespace {

using Rect = KuRect<int>;
using Size = KuSize<int>;

// The write mask of the value data alone (the identity part adds DESCRIPTION).
template <class P>
int dataWriteMask(P& property)
{
    // The qualified call reaches the value data's own getAttrib, past the full object's version; a
    // single-value object shows 0x20000 here and 0x30000 once its data is made writable.
    return property.P::tData::getAttrib(PROPERTY_ATTRIB_WRITEMASK).template get<int>();
}

// Checks what the single-value form produces: value, default, min and max all equal to the given
// value, step T(), read-only, the catalogue's description and no provider.
template <uint32_t ID>
void expectSingleValueObject(const typename KuProperty<ID>::tValue& value, const char* name)
{
    using T = typename KuProperty<ID>::tValue;
    // Each call is labelled so failures name the entry being checked.
    SCOPED_TRACE(name);
    KuProperty<ID> property(value);
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_VALUE).template get<T>(), value);
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_DEFAULT).template get<T>(), value);
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_MIN).template get<T>(), value);
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_MAX).template get<T>(), value);
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_STEP).template get<T>(), T());
    // The mask of a single-value object before any owner makes it writable.
    EXPECT_EQ(dataWriteMask(property), 0x20000);
    EXPECT_FALSE(property.isWritable());
    EXPECT_STREQ(property.getDescription(), kuPropDescription<ID>);
    // A freshly built object belongs to no provider until one adds it.
    EXPECT_EQ(property.getParentProvider(), nullptr);
}

} // namespace

TEST(KuPropCatalogueEntries, SingleValueFormIsReadOnlyWithTheCataloguesDescription)
{
    expectSingleValueObject<PROPID_CAM_EXPOSURE_TIME_F>(12.5f, "exposure");
    expectSingleValueObject<PROPID_CAM_SENSOR_SIZE_I>(Size(1280, 1024), "sensor size");
    expectSingleValueObject<PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I>(Rect(4, 8, 200, 100), "default roi");
    // An enum entry's value is the enumerator id itself, here 0x21500002.
    expectSingleValueObject<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E>(0x21500002ul, "bayer");
    expectSingleValueObject<PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B>(true, "filesystem format");
    expectSingleValueObject<PROPID_DEVICE_FIRMWARE_REVISION_I>(1185, "firmware");

    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure(12.5f);
    EXPECT_STREQ(exposure.getDescription(), "Exposure Time [ms]");
    // Writing the value of a read-only object throws, and the message names the registry name of
    // the entry.
    EXPECT_EQ(thrownText([&] { exposure.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(13.0f)); }),
              "KuProperty::setAttribImpl property is read-only (CAM_EXPOSURE_TIME_F)");
    // The refused write leaves the stored value as it was.
    EXPECT_EQ(exposure.getValue(), 12.5f);
    // The default stays writable.
    exposure.setImpl(PROPERTY_ATTRIB_DEFAULT, KuVariant(12.5f));
    // Once the owner sets its data writable, values within the range are taken.
    exposure.setDataWithDescription(exposure.getDescription(), 12.5f, 12.5f, 0.1f, 1000.0f, 0.0f, true);
    // setDataWithDescription takes description, value, default, min, max, step and the writable
    // flag; 13.0 lies inside 0.1 to 1000 and is taken.
    exposure.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(13.0f));
    EXPECT_EQ(exposure.getValue(), 13.0f);
    // Making the data writable raises the mask from 0x20000 to 0x30000.
    EXPECT_EQ(dataWriteMask(exposure), 0x30000);
}

TEST(KuPropCatalogueEntries, CopyFormTakesDescriptionDataAndFlagButNoProvider)
{
    KuPropertyProvider owner;
    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure(10.0f, 10.0f, 0.1f, 1000.0f, 0.1f, true);
    // A trailing description argument replaces the catalogue's text for this object.
    KuProperty<PROPID_CAM_RESET_LEVEL_ADJ_I> resetLevel(3, 4, 0, 15, 1, false, "reset level");
    owner.addProperty(&exposure);
    owner.addProperty(&resetLevel);

    // The copy starts from an object that sits in a provider.
    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> copy(exposure);
    EXPECT_STREQ(copy.getDescription(), "Exposure Time [ms]");
    EXPECT_EQ(copy.getValue(), 10.0f);
    EXPECT_EQ(copy.getImpl(PROPERTY_ATTRIB_MIN).get<float>(), 0.1f);
    EXPECT_EQ(copy.getImpl(PROPERTY_ATTRIB_MAX).get<float>(), 1000.0f);
    EXPECT_EQ(copy.getImpl(PROPERTY_ATTRIB_STEP).get<float>(), 0.1f);
    EXPECT_TRUE(copy.isWritable());
    // The copy does not join its source's provider.
    EXPECT_EQ(copy.getParentProvider(), nullptr);

    KuProperty<PROPID_CAM_RESET_LEVEL_ADJ_I> resetCopy(resetLevel);
    // A description given at construction travels with the copy.
    EXPECT_STREQ(resetCopy.getDescription(), "reset level");
    EXPECT_EQ(resetCopy.getValue(), 3);
    EXPECT_EQ(resetCopy.getDefault(), 4);
    // The writable flag is copied too, false here.
    EXPECT_FALSE(resetCopy.isWritable());
    EXPECT_EQ(resetCopy.getParentProvider(), nullptr);
}

TEST(KuPropCatalogueEntries, FullFormDefaultsToTheCataloguesDescription)
{
    KuProperty<PROPID_CAM_TRIGGER_TIMEOUT_F> timeout(5000.0f, 5000.0f, 0.0f, 1800000.0f, 1000.0f, true);
    // Without the trailing argument the full form takes the catalogue's description.
    EXPECT_STREQ(timeout.getDescription(), "Trigger Timeout [ms] (0 means disabled)");
    KuProperty<PROPID_CAM_TRIGGER_TIMEOUT_F> named(5000.0f, 5000.0f, 0.0f, 1800000.0f, 1000.0f, true, "given");
    // A given description wins over the catalogue's.
    EXPECT_STREQ(named.getDescription(), "given");
}

TEST(KuPropCatalogueEntries, ValueAssignmentReportsTheChangedAttributesOnce)
{
    KuPropertyProvider owner;
    KuProperty<PROPID_CAM_FRAMERATE_MAX_F> maximum(30.0f);
    owner.addProperty(&maximum);
    // The recorder collects each change report the provider emits, as owner, id, attribute bits
    // and one more field.
    Recorder recorder(owner);

    // Assigning the value already held reports nothing.
    maximum = 30.0f;
    EXPECT_TRUE(recorder.changes.empty());

    maximum = 60.0f;
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&owner, 0x100A, 0xF0000, 0}}));
    EXPECT_EQ(maximum.getImpl(PROPERTY_ATTRIB_MIN).get<float>(), 60.0f);

    // The owner rewrites the description; the assignment sets the catalogue's text back.
    maximum.setImpl(PROPERTY_ATTRIB_DESCRIPTION, KuVariant(std::string("at 48 MHz")));
    recorder.clear();
    maximum = 60.0f;
    // The value is unchanged, so the only reported change is the description set back to the
    // catalogue's text.
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&owner, 0x100A, PROPERTY_ATTRIB_DESCRIPTION, 0}}));
    // The description is restored to the catalogue's text on every assignment, even when the value
    // stays the same.
    EXPECT_STREQ(maximum.getDescription(), "Maximal Framerate (at current format) [fps]");

    maximum.setImpl(PROPERTY_ATTRIB_DESCRIPTION, KuVariant(std::string("at 24 MHz")));
    recorder.clear();
    maximum = 25.0f;
    // A value change and a restored description arrive merged in one report, 0xF0010.
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&owner, 0x100A, 0xF0010, 0}}));
}

TEST(KuPropCatalogueEntries, ValueAssignmentMakesAWritableObjectReadOnlyAgain)
{
    KuPropertyProvider owner;
    // A writable full-form ROI with a step of 1x1.
    KuProperty<PROPID_CAM_ROI_RECT_I> roi(Rect(0, 0, 752, 480), Rect(0, 0, 752, 480), Rect(0, 0, 4, 4),
                                          Rect(0, 0, 752, 480), Rect(0, 0, 1, 1), true);
    owner.addProperty(&roi);
    Recorder recorder(owner);

    // Assigning a value to this writable full-form object turns it into a read-only single-value
    // object.
    roi = Rect(0, 0, 640, 480);
    ASSERT_EQ(recorder.changes.size(), 1u);
    // Besides the four value attributes, step and write mask change, because the step is reset and
    // the writable flag is cleared.
    EXPECT_EQ(recorder.changes[0].bits, 0xF0000u | PROPERTY_ATTRIB_STEP | PROPERTY_ATTRIB_WRITEMASK);
    EXPECT_FALSE(roi.isWritable());
    // After assignment the step is an empty rectangle.
    EXPECT_EQ(roi.getImpl(PROPERTY_ATTRIB_STEP).get<Rect>(), Rect(0, 0, 0, 0));
    // The sensor size re-assigned after the chip was identified.
    KuProperty<PROPID_CAM_SENSOR_SIZE_I> size(Size(0, 0));
    // Assignment updates the maximum as well, so the sensor size can be corrected after
    // construction.
    size = Size(1280, 1024);
    EXPECT_EQ(size.getImpl(PROPERTY_ATTRIB_MAX).get<Size>(), Size(1280, 1024));
    KuProperty<PROPID_CAM_MONOCHROME_MODE_B> monochrome(false);
    monochrome = true;
    // The monochrome mode can be reassigned from false to true.
    EXPECT_TRUE(monochrome.getValue());
}

TEST(KuPropCatalogueEntries, EnumEntryAcceptsOnlyValuesItsProviderHolds)
{
    KuPropertyProvider sensor;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER> simultaneous;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED> triggered;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS> continuous;
    // The full form for an enum: value and default 0x10080000, range 0x10080000 to 0x10080004,
    // step 1.
    KuProperty<PROPID_CAM_READOUT_MODE_E> mode(0x10080000ul, 0x10080000ul, 0x10080000ul, 0x10080004ul, 1ul, true);
    for (KuBaseProperty* property : std::vector<KuBaseProperty*>{&mode, &simultaneous, &triggered, &continuous})
        sensor.addProperty(property);

    EXPECT_STREQ(continuous.getDescription(), "Snapshot (continuous)");
    // 0x10080002 is accepted because its value object is in the same provider.
    EXPECT_TRUE(mode.checkValue(0x10080002ul));
    // 0x10080001 lies inside the range but its value object was never added, so it is refused.
    EXPECT_FALSE(mode.checkValue(0x10080001ul));
    // rfind with position 0 checks only that the message starts with this prefix.
    EXPECT_EQ(thrownText([&] { mode.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(0x10080001ul)); }).rfind(
                  "KuProperty::setAttribImpl value ", 0),
              0u);
    // The refused write leaves the value as it was.
    EXPECT_EQ(mode.getValue(), 0x10080000ul);
    // 0x10080004 is held by the provider and is taken.
    mode.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(0x10080004ul));
    EXPECT_EQ(mode.getValue(), 0x10080004ul);
}

TEST(KuPropCatalogueEntries, EnumValueObjectAnswersItsIndexAndCannotBeWrittenOrReadIn)
{
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SLAVE> slave;
    EXPECT_EQ(slave.getId(), 0x10080003ul);
    // getId can also be called without an object.
    EXPECT_EQ(KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SLAVE>::getId(), 0x10080003ul);
    EXPECT_EQ(slave.getImpl(PROPERTY_ATTRIB_VALUE).get<int>(), 3);
    EXPECT_STREQ(slave.getDescription(), "Slave");
    // Any write throws, whether it is a new index or the one the object already holds.
    EXPECT_NE(thrownText([&] { slave.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(4)); }), "<nothing thrown>");
    EXPECT_NE(thrownText([&] { slave.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(3)); }), "<nothing thrown>");
    // The index stays 3 after the refused writes.
    EXPECT_EQ(slave.getImpl(PROPERTY_ATTRIB_VALUE).get<int>(), 3);
    std::istringstream text("3");
    // An enum value cannot be parsed from a stream either.
    EXPECT_EQ(thrownText([&] { slave.scanImpl(text); }),
              "KuPropertyEnumval::scanImpl enum values can not be read in (CAM_READOUT_MODE_SLAVE)");
    // An owner may pass its own description.
    KuPropertyEnumval<PROPID_CAM_DEVICE_TYPE_CCD> ccd("charge-coupled");
    // A description given at construction replaces the catalogue's text.
    EXPECT_STREQ(ccd.getDescription(), "charge-coupled");
}

TEST(KuPropCatalogueEntries, ValuesTheProviderLacksAreRefusedAndClipToTheDefault)
{
    KuPropertyProvider camera;
    KuPropertyEnumval<PROPID_CAM_STROBE_POLARITY_DISABLED> disabled;
    KuPropertyEnumval<PROPID_CAM_STROBE_POLARITY_POS> positive;
    KuPropertyEnumval<PROPID_CAM_STROBE_POLARITY_NEG> negative;
    // Value 0x21300002, default 0x21300001, range 0x21300000 to 0x21300003, step 1; the provider
    // holds objects for 0x21300000 to 0x21300002 only.
    KuProperty<PROPID_CAM_STROBE_POLARITY_E> strobe(0x21300002ul, 0x21300001ul, 0x21300000ul, 0x21300003ul, 1ul,
                                                    true);
    for (KuBaseProperty* property : std::vector<KuBaseProperty*>{&strobe, &disabled, &positive, &negative})
        camera.addProperty(property);
    const KuPropertyReference reference = camera.getPropertyReference(PROPID_CAM_STROBE_POLARITY_E);

    struct Case
    {
        unsigned long written;
        bool accepted;
        unsigned long clipped;
    };
    // 0x21300003 is in range but unheld and 0x21300009 is above the maximum, and both clip to the
    // default 0x21300001; 0x21200000, a trigger value below the minimum, clips to 0x21300000.
    for (const Case& c : {Case{0x21300000, true, 0x21300000}, Case{0x21300002, true, 0x21300002},
                          Case{0x21300003, false, 0x21300001}, Case{0x21300009, false, 0x21300001},
                          Case{0x21200000, false, 0x21300000}}) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(strobe.checkValue(c.written), c.accepted);
        EXPECT_EQ(reference.clipValue(c.written), c.clipped);
    }
    // The clipped value for 0x21300003 is stored, so it ends up at the default.
    reference.setClipped(0x21300003ul);
    EXPECT_EQ(strobe.getValue(), 0x21300001ul);
}

TEST(KuPropCatalogueEntries, RegionOfInterestMustLieInsideTheMaximumAndReachTheMinimumSize)
{
    // Maximum 752x480 at the origin, minimum size 4x4, step 8x8.
    KuProperty<PROPID_CAM_ROI_RECT_I> roi(Rect(0, 0, 752, 480), Rect(0, 0, 752, 480), Rect(0, 0, 4, 4),
                                          Rect(0, 0, 752, 480), Rect(0, 0, 8, 8), true);
    struct Case
    {
        Rect rect;
        bool valid;
    };
    // 748 + 4 = 752 fits the maximum exactly, while 749 + 4 = 753 goes one pixel past it; the 4x4
    // case at 300,200 shows the step grid is not enforced.
    for (const Case& c : {Case{Rect(100, 50, 640, 400), true},
                          Case{Rect(300, 200, 4, 4), true},   // off any step grid
                          Case{Rect(0, 0, 752, 480), true},   // the maximum itself
                          Case{Rect(0, 0, 0, 0), false},      // inside, but narrower than the minimum
                          Case{Rect(200, 100, 640, 400), false}, // leaves the maximum
                          Case{Rect(0, 0, 2, 100), false},    // narrower than the minimum
                          Case{Rect(0, 0, 100, 3), false},    // lower than the minimum
                          Case{Rect(-1, 0, 10, 10), false},   // left of the maximum
                          Case{Rect(748, 476, 4, 4), true},   // the last corner
                          Case{Rect(749, 476, 4, 4), false}}) {
        SCOPED_TRACE(testing::Message() << c.rect.x() << "," << c.rect.y() << " " << c.rect.width() << "x"
                                        << c.rect.height());
        EXPECT_EQ(roi.checkValue(c.rect), c.valid);
    }
    // The minimum's position is not tested.
    roi.setDataWithDescription(roi.getDescription(), Rect(0, 0, 752, 480), Rect(0, 0, 752, 480),
                               Rect(500, 400, 4, 4), Rect(0, 0, 752, 480), Rect(0, 0, 0, 0), true);
    // With a minimum placed at 500,400 a rectangle at 10,10 is still accepted, since only its size
    // is compared.
    EXPECT_TRUE(roi.checkValue(Rect(10, 10, 4, 4)));

    // A write goes through the same check.
    roi.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(Rect(100, 50, 640, 400)));
    // A valid rectangle is written through setImpl.
    EXPECT_EQ(roi.getValue(), Rect(100, 50, 640, 400));
    // 200 + 640 = 840 exceeds 752, so the write throws.
    EXPECT_NE(thrownText([&] { roi.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(Rect(200, 100, 640, 400))); }),
              "<nothing thrown>");
    // The refused write leaves the earlier rectangle in place.
    EXPECT_EQ(roi.getValue(), Rect(100, 50, 640, 400));
}

TEST(KuPropCatalogueEntries, DefaultRoiOfTheOneInNineModeTakesAnyRectangleOnceWritable)
{
    KuProperty<PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I> roi(Rect(0, 0, 160, 120));
    // Before an owner makes it writable, the single-value object refuses writes like any other.
    EXPECT_EQ(thrownText([&] { roi.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(Rect(1, 1, 10, 10))); }),
              "KuProperty::setAttribImpl property is read-only (CAM_DEFAULT_ROI_1OF9_RECT_I)");
    roi.setDataWithDescription(roi.getDescription(), Rect(0, 0, 160, 120), Rect(0, 0, 160, 120),
                               Rect(0, 0, 160, 120), Rect(0, 0, 160, 120), Rect(0, 0, 0, 0), true);
    // Once writable, any rectangle passes, even one larger than the sensor or with a negative
    // width.
    for (const Rect& rect : {Rect(1, 1, 10, 10), Rect(-50, -50, 5000, 5000), Rect(0, 0, 0, 0), Rect(3, 7, -2, 1)}) {
        EXPECT_TRUE(roi.checkValue(rect));
        roi.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(rect));
        EXPECT_EQ(roi.getValue(), rect);
    }
    // Every rectangle, but nothing else.
    EXPECT_NE(thrownText([&] { roi.checkValueImpl(KuVariant(5)); }), "<nothing thrown>");
    // Assignment makes the object read-only again.
    roi = Rect(2, 2, 20, 20);
    EXPECT_FALSE(roi.isWritable());
}

TEST(KuPropCatalogueEntries, BayerOrientationIsAcceptedWhileItsValueObjectIsHeld)
{
    KuPropertyProvider sensor;
    KuPropertyEnumval<PROPID_CAM_BAYER_PATTERN_ORIENTATION_BGGR> bggr;
    KuPropertyEnumval<PROPID_CAM_BAYER_PATTERN_ORIENTATION_RGGB> rggb;
    // Built from the GBRG id, whose value object is not yet in the provider.
    KuProperty<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E> orientation(PROPID_CAM_BAYER_PATTERN_ORIENTATION_GBRG);
    sensor.addProperty(&bggr);
    sensor.addProperty(&rggb);
    sensor.addProperty(&orientation);
    // The current value itself is refused while no GBRG object is held.
    EXPECT_FALSE(orientation.checkValue(0x21500002ul));
    {
        KuPropertyEnumval<PROPID_CAM_BAYER_PATTERN_ORIENTATION_GBRG> gbrg;
        sensor.addProperty(&gbrg);
        // Adding the GBRG object makes the same value acceptable.
        EXPECT_TRUE(orientation.checkValue(0x21500002ul));
    }
    // Once gbrg leaves scope it is no longer counted, and the value is refused again.
    EXPECT_FALSE(orientation.checkValue(0x21500002ul));
    // The stored value is untouched by these checks.
    EXPECT_EQ(orientation.getValue(), 0x21500002ul);
    EXPECT_FALSE(orientation.isWritable());
}

TEST(KuPropCatalogueEntries, ActionEntriesYieldNoTransferAndTransferEntriesDo)
{
    KuPropertyProvider owner;
    KuProperty<PROPID_CAM_ROW_TIME_F> rowTime(0.0f);
    // The single-value row time is made writable so the set below can succeed.
    rowTime.setDataWithDescription(rowTime.getDescription(), 0.0f, 0.0f, 0.0f, 10.0f, 0.0f, true);
    KuProperty<PROPID_BQT4RU_BUTTON_LONG_CLICK_THRESHOLD_F> threshold(500.0f, 500.0f, 0.0f, 5000.0f, 10.0f, true);
    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure(1.0f, 1.0f, 0.0f, 10.0f, 0.0f, true);
    owner.addProperty(&rowTime);
    owner.addProperty(&threshold);
    owner.addProperty(&exposure);

    // set returns a variant; for these two entries it holds no KhwTransfer.
    EXPECT_FALSE(owner.getPropertyReference(PROPID_CAM_ROW_TIME_F).set(2.0f).isType<KhwTransfer>());
    EXPECT_FALSE(owner.getPropertyReference(PROPID_BQT4RU_BUTTON_LONG_CLICK_THRESHOLD_F).set(700.0f).isType<KhwTransfer>());
    // The exposure time entry returns a KhwTransfer from the same call.
    EXPECT_TRUE(owner.getPropertyReference(PROPID_CAM_EXPOSURE_TIME_F).set(2.0f).isType<KhwTransfer>());
    EXPECT_EQ(rowTime.getValue(), 2.0f);
    // The values are stored even though no transfer is produced.
    EXPECT_EQ(threshold.getValue(), 700.0f);
}

TEST(KuPropCatalogueEntries, MonochromeGainAliasKeepsTheCataloguesDescription)
{
    KuPropertyProvider sensor;
    KuProperty<PROPID_CAM_GAIN_GREEN_I> green(10, 16, 0, 63, 1, true);
    KuProperty<PROPID_CAM_GAIN_RED_I> red(20, 16, 0, 31, 1, true);
    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure(1.0f, 1.0f, 0.0f, 10.0f, 0.0f, true);
    KuProperty<PROPID_DEVICE_HARDWARE_REVISION_I> revision(101);
    for (KuBaseProperty* property : std::vector<KuBaseProperty*>{&green, &red, &exposure, &revision})
        sensor.addProperty(property);
    KuPropertyProvider plugin;
    // Built unbound; the text passed here is not used as its description, which stays the
    // catalogue's.
    KuPropertyAlias<PROPID_CAM_GAIN_MONOCHROME_I> alias(KuPropertyReference(), "any text");
    plugin.addProperty(&alias);
    Recorder recorder(plugin);

    EXPECT_STREQ(alias.getDescription(), "Monochrome Gain");
    KuVariant value(5);
    // Checking a value on an unbound alias throws.
    EXPECT_EQ(thrownText([&] { alias.checkValueImpl(value); }),
              "KuPropertyAlias::checkValueImpl alias is not bound (CAM_GAIN_MONOCHROME_I)");

    // Unbound to bound: the masks change.
    alias.init(sensor.getPropertyReference(PROPID_CAM_GAIN_GREEN_I), "Monochrome Gain");
    // Binding reports one change with bits 0x60.
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&plugin, 0x1023, 0x60, 0}}));
    // Checks go to the target: 63 is the green gain's maximum and 64 lies above it.
    EXPECT_TRUE(alias.checkValueImpl(KuVariant(63)));
    EXPECT_FALSE(alias.checkValueImpl(KuVariant(64)));

    // Wrong type, then wrong return type: refused, the former target stays.
    recorder.clear();
    // A float target does not match the alias's type and is refused.
    EXPECT_EQ(thrownText([&] { alias.init(sensor.getPropertyReference(PROPID_CAM_EXPOSURE_TIME_F), "x"); }),
              "KuPropertyAlias::init type mismatch (CAM_GAIN_MONOCHROME_I)");
    // The hardware revision matches in type but not in return type and is refused.
    EXPECT_EQ(thrownText([&] { alias.init(sensor.getPropertyReference(PROPID_DEVICE_HARDWARE_REVISION_I), "x"); }),
              "KuPropertyAlias::init set() return type mismatch (CAM_GAIN_MONOCHROME_I)");
    // Neither refused bind emits a report, and the alias keeps its target.
    EXPECT_TRUE(recorder.changes.empty());
    // Still green's value.
    EXPECT_EQ(alias.getValue(), 10);
    EXPECT_STREQ(alias.getDescription(), "Monochrome Gain");

    // Bound to bound: the attributes in which the targets differ, identity included (the alias
    // answers its own).
    alias.init(sensor.getPropertyReference(PROPID_CAM_GAIN_RED_I), "Monochrome Gain");
    // Green and red differ in id, name, description, value (10 against 20) and max (63 against
    // 31); default 16, min 0, step 1 and the writable flag match, so they are not reported.
    const uint32_t differing = PROPERTY_ATTRIB_ID | PROPERTY_ATTRIB_NAME | PROPERTY_ATTRIB_DESCRIPTION |
                               PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_MAX;
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&plugin, 0x1023, differing, 0}}));
    // The catalogue's description survives the rebind.
    EXPECT_STREQ(alias.getDescription(), "Monochrome Gain");
    // The alias now reads the red gain's value.
    EXPECT_EQ(alias.getValue(), 20);

    // Bound to unbound: the masks again.
    recorder.clear();
    alias.init(KuPropertyReference(), "Monochrome Gain");
    // Unbinding reports the same 0x60 bits as binding.
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&plugin, 0x1023, 0x60, 0}}));
}
