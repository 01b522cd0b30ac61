/*
 * Extends the connector fixture with a static table of device properties and with helpers that
 * install its rows on the device provider or the plug-in provider, find children of the widget
 * under test by object name, collect panel error reports and take the application's pending
 * exception. addTo turns a row into a KuRtProperty; for an enum it first creates one read-only int
 * property per value. The fixture's two vectors keep every created property alive, while the
 * providers are given only addresses. publish, setWritable and storeSilently then change those
 * stored properties as an owner would, with or without announcement.
 */
#pragma once
// The fixture of the panel and dialog tests: the connector fixture's provider stands for the device,
// a second provider for the plug-ins' switches, a lock that counts its holds, and the properties a
// typical device publishes for the panels, added by identifier (enum properties with their value
// objects).

#include "gui/kqtuapplication.h"
#include "gui/kxguiexception.h"
#include "gui/tests/connectorfixture.h"
#include "gui/tests/guitestproperties.h"

#include "foundation/properties/kubaseproperty.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropids.h"
#include "foundation/properties/kurtproperty.h"
#include "foundation/variants/kuvariant.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace guitest {

// One property as a typical device publishes it. Enum limits and values are value indices, turned
// into value ids (identifier << 16 | index); enumValues are the descriptions of the value objects.
struct StandardProperty
{
    uint32_t id;
    const char* name;
    KuBaseProperty::ePropertyType type;
    // For an enum row, value, min and max are indices into enumValues; addTo maps them to value
    // ids, and an empty variant stays empty.
    KuVariant value;
    KuVariant min;
    KuVariant max;
    // Handed to makeProperty as is and never mapped; bool and enum rows pass none.
    KuVariant step;
    // Controls only the property itself: enum value objects are always created read-only.
    bool writable;
    // The position is the value index: the n-th description belongs to value n, and every non-enum
    // row leaves this empty.
    std::vector<const char*> enumValues;
};

// Puts the identifier in the upper 16 bits and the index in the lower ones: identifier 0x12 with
// index 3 gives 0x120003. The shift is done in 32 bits before widening to unsigned long.
inline unsigned long enumValueId(uint32_t id, uint32_t index)
{
    return static_cast<unsigned long>(id << 16 | index);
}

// Built once, on the first call, and shared by all tests through the returned reference.
inline const std::vector<StandardProperty>& standardProperties()
{
    using P = KuBaseProperty;
    // i and f fix the variant type to int or float; e wraps an enum value index that addTo maps
    // later.
    const auto i = [](int v) { return KuVariant(v); };
    const auto f = [](float v) { return KuVariant(v); };
    const auto e = [](int index) { return KuVariant(index); };
    // The empty variant used as the step of bool and enum rows, which makeProperty reads as zero.
    const KuVariant none;
    const KuVariant no(false);
    const KuVariant yes(true);
    // Enum limits index the descriptions. IMAGEPROC_DPM_STATUS_E has seven, so min 0 and max 6
    // span all of them. CAM_SIGNAL_SOURCE_E has min 1, which leaves index 0 outside its range,
    // although its value object is still created.
    static const std::vector<StandardProperty> table = {
        // defective pixel management of the image-processing plug-in
        {PROPID_IMAGEPROC_DPM_B, "IMAGEPROC_DPM_B", P::PROPERTY_TYPE_BOOL, KuVariant(false), no, yes, none, true, {}},
        {PROPID_IMAGEPROC_DPM_STATUS_E, "IMAGEPROC_DPM_STATUS_E", P::PROPERTY_TYPE_ENUM, e(3), e(0), e(6), none, true,
         {"unconfigured", "init", "acquiring", "configured", "error", "error: clusters", "error: noisy"}},
        {PROPID_IMAGEPROC_DPM_PIXEL_COUNT_I, "IMAGEPROC_DPM_PIXEL_COUNT_I", P::PROPERTY_TYPE_INT, i(0), i(0), i(100000),
         i(1), false, {}},
        {PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I, "IMAGEPROC_DPM_PIXEL_COUNT_MAX_I", P::PROPERTY_TYPE_INT, i(500), i(0),
         i(10000), i(1), true, {}},
        {PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MIN_F, "IMAGEPROC_DPM_DEFECT_THRESHOLD_MIN_F", P::PROPERTY_TYPE_FLOAT,
         f(2.5f), f(0), f(50), f(0.5f), true, {}},
        {PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MAX_F, "IMAGEPROC_DPM_DEFECT_THRESHOLD_MAX_F", P::PROPERTY_TYPE_FLOAT,
         f(20), f(0), f(50), f(0.5f), true, {}},
        {PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F, "IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F",
         P::PROPERTY_TYPE_FLOAT, f(0), f(0), f(100), f(0.1f), false, {}},
        {PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I, "IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I", P::PROPERTY_TYPE_INT,
         i(4), i(1), i(16), i(1), true, {}},
        {PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I, "IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I",
         P::PROPERTY_TYPE_INT, i(0), i(0), i(100), i(1), false, {}},
        {PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_GRAY_I, "IMAGEPROC_DPM_REFERENCE_PROGRESS_GRAY_I",
         P::PROPERTY_TYPE_INT, i(0), i(0), i(100), i(1), false, {}},
        {PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_BRIGHT_I, "IMAGEPROC_DPM_REFERENCE_PROGRESS_BRIGHT_I",
         P::PROPERTY_TYPE_INT, i(0), i(0), i(100), i(1), false, {}},
        {PROPID_IMAGEPROC_DPM_FIX_MODE_E, "IMAGEPROC_DPM_FIX_MODE_E", P::PROPERTY_TYPE_ENUM, e(2), e(0), e(2), none,
         true, {"ignore", "mark", "interpolate"}},
        // image sensor
        {PROPID_CAM_GAIN_MONOCHROME_I, "CAM_GAIN_MONOCHROME_I", P::PROPERTY_TYPE_INT, i(16), i(0), i(63), i(1), true, {}},
        {PROPID_CAM_AUTO_GAIN_B, "CAM_AUTO_GAIN_B", P::PROPERTY_TYPE_BOOL, KuVariant(false), no, yes, none, true, {}},
        {PROPID_CAM_AUTO_GAIN_MAX_I, "CAM_AUTO_GAIN_MAX_I", P::PROPERTY_TYPE_INT, i(48), i(0), i(63), i(1), true, {}},
        {PROPID_CAM_GAIN_RED_I, "CAM_GAIN_RED_I", P::PROPERTY_TYPE_INT, i(10), i(0), i(63), i(1), true, {}},
        {PROPID_CAM_GAIN_GREEN_I, "CAM_GAIN_GREEN_I", P::PROPERTY_TYPE_INT, i(20), i(0), i(63), i(1), true, {}},
        {PROPID_CAM_GAIN_BLUE_I, "CAM_GAIN_BLUE_I", P::PROPERTY_TYPE_INT, i(30), i(0), i(63), i(1), true, {}},
        {PROPID_CAM_ANTI_BLOOMING_B, "CAM_ANTI_BLOOMING_B", P::PROPERTY_TYPE_BOOL, KuVariant(false), no, yes, none,
         true, {}},
        {PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F, "CAM_ANTI_BLOOMING_VOLTAGE_F", P::PROPERTY_TYPE_FLOAT, f(0.5f), f(0),
         f(2), f(0.01f), true, {}},
        {PROPID_CAM_VREF1_ADJUST_I, "CAM_VREF1_ADJUST_I", P::PROPERTY_TYPE_INT, i(100), i(0), i(255), i(1), true, {}},
        {PROPID_CAM_PIXEL_BIAS_ADJ_I, "CAM_PIXEL_BIAS_ADJ_I", P::PROPERTY_TYPE_INT, i(8), i(0), i(15), i(1), true, {}},
        {PROPID_CAM_RESET_LEVEL_ADJ_I, "CAM_RESET_LEVEL_ADJ_I", P::PROPERTY_TYPE_INT, i(40), i(0), i(127), i(1), true,
         {}},
        // the plug-ins' switches
        {PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B, "PLUGIN_AUTO_WHITE_BALANCE_GAINS_B", P::PROPERTY_TYPE_BOOL, KuVariant(false), no, yes, none, true, {}},
        {PROPID_PLUGIN_AUTO_RESET_LEVEL_B, "PLUGIN_AUTO_RESET_LEVEL_B", P::PROPERTY_TYPE_BOOL, KuVariant(false), no, yes, none, true, {}},
        // high-dynamic mode
        {PROPID_CAM_EXPOSURE_TIME_F, "CAM_EXPOSURE_TIME_F", P::PROPERTY_TYPE_FLOAT, f(10), f(0.01f), f(1000),
         f(0.01f), true, {}},
        {PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F, "MULTICAM_MASTER_EXPOSURE_TIME_F", P::PROPERTY_TYPE_FLOAT, f(20),
         f(0.01f), f(1000), f(0.01f), true, {}},
        {PROPID_CAM_HIGH_DYNAMIC_MODE_B, "CAM_HIGH_DYNAMIC_MODE_B", P::PROPERTY_TYPE_BOOL, KuVariant(true), no, yes, none, true, {}},
        {PROPID_CAM_HIDYN_KNEE_COUNT_I, "CAM_HIDYN_KNEE_COUNT_I", P::PROPERTY_TYPE_INT, i(2), i(0), i(4), i(1), true, {}},
        {PROPID_CAM_HIDYN_AUTO_RATIO1_I, "CAM_HIDYN_AUTO_RATIO1_I", P::PROPERTY_TYPE_INT, i(4), i(0), i(15), i(1), true,
         {}},
        {PROPID_CAM_HIDYN_AUTO_RATIO2_I, "CAM_HIDYN_AUTO_RATIO2_I", P::PROPERTY_TYPE_INT, i(6), i(0), i(15), i(1), true,
         {}},
        {PROPID_CAM_HIDYN_AUTO_RATIO3_I, "CAM_HIDYN_AUTO_RATIO3_I", P::PROPERTY_TYPE_INT, i(8), i(0), i(15), i(1), true,
         {}},
        {PROPID_CAM_HIDYN_AUTO_RATIO4_I, "CAM_HIDYN_AUTO_RATIO4_I", P::PROPERTY_TYPE_INT, i(10), i(0), i(15), i(1),
         true, {}},
        {PROPID_CAM_HIDYN_EXPOSURE_KNEE1_F, "CAM_HIDYN_EXPOSURE_KNEE1_F", P::PROPERTY_TYPE_FLOAT, f(50), f(0), f(100),
         f(0.1f), true, {}},
        {PROPID_CAM_HIDYN_EXPOSURE_KNEE2_F, "CAM_HIDYN_EXPOSURE_KNEE2_F", P::PROPERTY_TYPE_FLOAT, f(90), f(0), f(100),
         f(0.1f), true, {}},
        {PROPID_CAM_HIDYN_EXPOSURE_KNEE3_F, "CAM_HIDYN_EXPOSURE_KNEE3_F", P::PROPERTY_TYPE_FLOAT, f(95), f(0), f(100),
         f(0.1f), true, {}},
        {PROPID_CAM_HIDYN_EXPOSURE_KNEE4_F, "CAM_HIDYN_EXPOSURE_KNEE4_F", P::PROPERTY_TYPE_FLOAT, f(99), f(0), f(100),
         f(0.1f), true, {}},
        {PROPID_CAM_HIDYN_STEP_VOLTAGE1_F, "CAM_HIDYN_STEP_VOLTAGE1_F", P::PROPERTY_TYPE_FLOAT, f(1.5f), f(0), f(3),
         f(0.1f), true, {}},
        {PROPID_CAM_HIDYN_STEP_VOLTAGE2_F, "CAM_HIDYN_STEP_VOLTAGE2_F", P::PROPERTY_TYPE_FLOAT, f(1.2f), f(0), f(3),
         f(0.1f), true, {}},
        {PROPID_CAM_HIDYN_STEP_VOLTAGE3_F, "CAM_HIDYN_STEP_VOLTAGE3_F", P::PROPERTY_TYPE_FLOAT, f(0.9f), f(0), f(3),
         f(0.1f), true, {}},
        {PROPID_CAM_HIDYN_STEP_VOLTAGE4_F, "CAM_HIDYN_STEP_VOLTAGE4_F", P::PROPERTY_TYPE_FLOAT, f(0.6f), f(0), f(3),
         f(0.1f), true, {}},
        // video decoder
        {PROPID_CAM_SIGNAL_SOURCE_E, "CAM_SIGNAL_SOURCE_E", P::PROPERTY_TYPE_ENUM, e(2), e(1), e(3), none, true,
         {"<unknown>", "S-VIDEO", "COMPOSITE", "Y/C"}},
        {PROPID_CAM_VIDEO_STANDARD_E, "CAM_VIDEO_STANDARD_E", P::PROPERTY_TYPE_ENUM, e(1), e(0), e(2), none, true,
         {"<unk>", "PAL", "NTSC"}},
        {PROPID_CAM_BRIGHTNESS_I, "CAM_BRIGHTNESS_I", P::PROPERTY_TYPE_INT, i(128), i(0), i(255), i(1), true, {}},
        {PROPID_CAM_CONTRAST_I, "CAM_CONTRAST_I", P::PROPERTY_TYPE_INT, i(64), i(0), i(127), i(1), true, {}},
        {PROPID_CAM_SATURATION_I, "CAM_SATURATION_I", P::PROPERTY_TYPE_INT, i(64), i(0), i(127), i(1), true, {}},
        {PROPID_CAM_HUE_I, "CAM_HUE_I", P::PROPERTY_TYPE_INT, i(0), i(-128), i(127), i(1), true, {}},
    };
    return table;
}

// root starts null; child and hidden find nothing until a test assigns it.
class PanelTest : public ConnectorTest
{
protected:
    // The named child of the widget under test (root).
    template <class T = QWidget>
    T* child(const char* name)
    {
        // findChild searches all descendants by object name, so a name deeper in the tree is found
        // too.
        T* found = root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
        // A missing child records a failure naming it but does not stop the test; the null pointer
        // is still returned.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Dereferences child's result unchecked, so the name must exist.
    bool hidden(const char* name) { return child(name)->isHidden(); }

    // Collects the panel's guiException reports as "method: text".
    template <class Panel>
    void collectReports(Panel* panel)
    {
        // reportContext is the context object: the lambda, which captures this, is disconnected
        // when reportContext or the panel is destroyed.
        QObject::connect(panel, &Panel::guiException, &reportContext,
                         [this, panel](QObject* object, const QString& method, const KxGuiException& e) {
                             // Every report must name the panel itself as its object.
                             EXPECT_EQ(object, panel);
                             // A method "slotX" with the text "bad" is stored as "slotX: bad".
                             reports.push_back(method.toStdString() + ": " + e.what());
                         });
    }

    // The text of the error kept for the main loop, which is dropped; empty when none is kept.
    static std::string takePendingText()
    {
        if (!KqtuApplication::hasPendingException())
            return std::string();
        try {
            // The rethrow is the only way to reach the stored exception; a std::exception is
            // turned into its what() text.
            KqtuApplication::rethrowPendingException();
        } catch (const std::exception& e) {
            return e.what();
        }
        // Reached only if the rethrow returns normally; an exception not derived from
        // std::exception passes through uncaught.
        return "<not a standard exception>";
    }

    // The standard property of the identifier on the device (with the value objects of an enum).
    KuRtProperty& addStandard(uint32_t id) { return addTo(provider, properties, id); }
    // Adds in list order; an unknown identifier throws from addTo and leaves the earlier ones
    // added.
    void addStandard(std::initializer_list<uint32_t> ids)
    {
        for (uint32_t id : ids)
            addStandard(id);
    }
    // The standard property of the identifier on the plug-ins' provider.
    KuRtProperty& addPlugin(uint32_t id) { return addTo(plugin, pluginProperties, id); }

    // A value the owner stores and announces, as a plug-in publishes its state (read-only too).
    void publish(uint32_t id, const KuVariant& v)
    {
        // property throws std::runtime_error for an identifier found on neither provider.
        KuRtProperty& p = property(id);
        p.storeField(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, v);
        // The announcement after the store lets listeners read the new value; storeSilently skips
        // exactly this step.
        p.notifyAttribsChanged(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, 0);
    }
    // The owner makes the property writable or read-only and announces it.
    void setWritable(uint32_t id, bool writable)
    {
        KuRtProperty& p = property(id);
        p.storeWritable(writable);
        // Announced as a write-mask change, following the same pattern as publish with a different
        // attribute.
        p.notifyAttribsChanged(kuPropertyAttrib::PROPERTY_ATTRIB_WRITEMASK, 0);
    }
    // A value the owner stores without announcing it (as the sensor's automatic gain does).
    void storeSilently(uint32_t id, const KuVariant& v)
    {
        // No notifyAttribsChanged follows, so only a later read sees the new value.
        property(id).storeField(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, v);
    }
    KuRtProperty& property(uint32_t id)
    {
        // Device properties are searched before plug-in ones, and the first identifier match wins.
        // Enum value objects are in these lists too, so their value ids are found as well.
        for (auto* list : {&properties, &pluginProperties}) {
            for (const auto& p : *list) {
                if (uint32_t(p->getId()) == id)
                    return *p;
            }
        }
        throw std::runtime_error("no test property " + std::to_string(id));
    }

    QWidget* root = nullptr;
    // The plug-ins' provider; addPlugin fills it, and pluginProperties keeps its properties alive.
    FakeProvider plugin;
    RecordingLock recordingLock;
    std::vector<std::unique_ptr<KuRtProperty>> pluginProperties;
    // Filled by collectReports in arrival order.
    std::vector<std::string> reports;
    // Declared after reports, so it is destroyed first and the report connections end before
    // reports is gone.
    QObject reportContext;

private:
    // Scans the table linearly; only the first row with the identifier is used.
    KuRtProperty& addTo(FakeProvider& to, std::vector<std::unique_ptr<KuRtProperty>>& list, uint32_t id)
    {
        for (const StandardProperty& s : standardProperties()) {
            if (s.id != id)
                continue;
            const bool isEnum = s.type == KuBaseProperty::PROPERTY_TYPE_ENUM;
            const auto asValue = [&](const KuVariant& v) {
                // For an enum, an index becomes a value id: the value index 1 of
                // CAM_VIDEO_STANDARD_E becomes enumValueId(id, 1). Empty variants and non-enum
                // values pass unchanged.
                return isEnum && !v.isEmpty() ? KuVariant(enumValueId(id, uint32_t(v.get<int>()))) : v;
            };
            // Value objects are added before the enum property and named NAME_index. For
            // CAM_VIDEO_STANDARD_E, index 2 gives CAM_VIDEO_STANDARD_E_2, with value 2 and the
            // description NTSC.
            for (std::size_t index = 0; index < s.enumValues.size(); ++index) {
                const std::string name = std::string(s.name) + "_" + std::to_string(index);
                auto value = makeProperty(uint32_t(enumValueId(id, uint32_t(index))), name.c_str(),
                                          KuBaseProperty::PROPERTY_TYPE_INT, KuVariant(int(index)), KuVariant(),
                                          KuVariant(), KuVariant(), false, KuVariant(), s.enumValues[index]);
                to.addProperty(value.get());
                list.push_back(std::move(value));
            }
            // The step is not mapped, the default is left empty, and the description is the name
            // followed by " setting".
            auto p = makeProperty(id, s.name, s.type, asValue(s.value), asValue(s.min), asValue(s.max), s.step,
                                  s.writable, KuVariant(), std::string(s.name) + " setting");
            to.addProperty(p.get());
            list.push_back(std::move(p));
            // Returns the enum property itself, not its value objects.
            return *list.back();
        }
        // Reached only when no row matches, before anything has been added to the provider.
        throw std::runtime_error("no standard property " + std::to_string(id));
    }
};

} // namespace guitest
