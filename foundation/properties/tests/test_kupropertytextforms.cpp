// Text forms of every property value type: scanning, printing and their round trips, including the
// forms that are refused.

#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyidregistry.h"
#include "foundation/properties/kupropertyprovider.h"

#include "testproperties.h"
#include "typedproperties.h"

#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using proptest::thrownText;

namespace {

// Packs a into bits 0..7 and d into bits 24..31. Each char goes through unsigned char so high
// bytes do not sign-extend. For example, 'D','I','B',' ' gives 0x20424944.
int fourcc(char a, char b, char c, char d)
{
    // The shifts are done in uint32_t so a high fourth byte does not overflow a signed int; the
    // final cast may therefore give a negative int.
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned char>(a)) |
                            static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8 |
                            static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24);
}

// One property of every value type, with limits wide enough that every value in the tables below is
// acceptable, in one provider that also holds three of the four renderer enum values.
struct TextFormProperties
{
    TextFormProperties()
    {
        // Twelve objects: nine properties, plus three enum value objects that let the renderer
        // property print and scan words.
        for (KuBaseProperty* property : std::vector<KuBaseProperty*>{
                 &stayOnTop, &ringSize, &gamma, &dataPath, &renderer, &d3d9, &ddraw, &sdl, &sensorSize,
                 &windowPos, &roi, &codec})
            provider.addProperty(property);
    }

    // Looks the id up again on each call; an id missing from the provider yields an invalid
    // reference.
    KuPropertyReference ref(uint32_t id) { return provider.getPropertyReference(id); }

    KuPropertyProvider provider;
    KuProperty<PROPID_STAY_ON_TOP_B> stayOnTop{false, false, false, true, false, true};
    // A full int range, so the table's -2147483648 and the round trip's INT_MAX are both accepted.
    KuProperty<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I> ringSize{0, 0, INT_MIN, INT_MAX, 0, true};
    // Wide limits cover 1234567, 123456 and -3.25.
    KuProperty<PROPID_FILTER_MASTER_GAMMA_F> gamma{1.0f, 1.0f, -1e30f, 1e30f, 0.0f, true};
    KuProperty<PROPID_DEFAULT_DATA_PATH_S> dataPath{"", "", "0", "1000", "", true};
    // The range runs from D3D9 to QT, but QT has no enum value object here. That is how
    // EnumWordsNeedTheProvider gets a value in range that cannot be named.
    KuProperty<PROPID_RENDERER_E> renderer{PROPID_RENDERER_D3D9, PROPID_RENDERER_D3D9, PROPID_RENDERER_D3D9,
                                           PROPID_RENDERER_QT, 0ul, true};
    KuPropertyEnumval<PROPID_RENDERER_D3D9> d3d9{"Direct3D 9"};
    KuPropertyEnumval<PROPID_RENDERER_DDRAW> ddraw{"DirectDraw 7"};
    // Only three enum value objects are made; the QT one is left out on purpose.
    KuPropertyEnumval<PROPID_RENDERER_SDL> sdl{"SDL"};
    KuProperty<PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I> sensorSize{
        KuSize<int>(640, 480), KuSize<int>(640, 480), KuSize<int>(INT_MIN, INT_MIN), KuSize<int>(INT_MAX, INT_MAX),
        KuSize<int>(0, 0), true};
    KuProperty<PROPID_CONTROL_WINDOW_POS_POINT_I> windowPos{KuPoint<int>(0, 0), KuPoint<int>(0, 0),
                                                           KuPoint<int>(INT_MIN, INT_MIN),
                                                           KuPoint<int>(INT_MAX, INT_MAX), KuPoint<int>(0, 0), true};
    KuProperty<PROPID_GRAB_USER_ROI_RECT_I> roi{KuRect<int>(0, 0, 10, 10), KuRect<int>(0, 0, 10, 10),
                                               KuRect<int>(0, 0, 0, 0), KuRect<int>(-100, -100, 1000, 1000),
                                               KuRect<int>(0, 0, 0, 0), true};
    // A full int range, so any packed four-character code is accepted, including negative ones
    // such as -1.
    KuProperty<PROPID_AVI_CODEC_I> codec{0, 0, INT_MIN, INT_MAX, 0, true};
};

struct ScanCase
{
    uint32_t id;
    // Scanned from a fresh istringstream for each case.
    const char* text;
    // The scanned value printed again; null when the scan must fail.
    const char* printed;
    // What the scan leaves in the stream, or the error text when it fails.
    const char* restOrError;
};

// clang-format off
const ScanCase scanCases[] = {
    // bool: the words true and false, or the number 0 or 1; nothing else.
    {PROPID_STAY_ON_TOP_B, "true", "true", ""},
    {PROPID_STAY_ON_TOP_B, "false", "false", ""},
    {PROPID_STAY_ON_TOP_B, "1", "true", ""},
    {PROPID_STAY_ON_TOP_B, "0", "false", ""},
    {PROPID_STAY_ON_TOP_B, "  true and more", "true", " and more"},
    {PROPID_STAY_ON_TOP_B, "TRUE", nullptr, "KuBaseProperty::scanImplTyped failed: syntax error (STAY_ON_TOP_B)"},
    {PROPID_STAY_ON_TOP_B, "True", nullptr, "KuBaseProperty::scanImplTyped failed: syntax error (STAY_ON_TOP_B)"},
    {PROPID_STAY_ON_TOP_B, "2", nullptr, "KuBaseProperty::scanImplTyped failed: syntax error (STAY_ON_TOP_B)"},
    {PROPID_STAY_ON_TOP_B, "", nullptr, "KuBaseProperty::scanImplTyped failed: syntax error (STAY_ON_TOP_B)"},
    // int: formatted extraction; what follows the number stays.
    {PROPID_GRAB_HOST_RINGBUFFER_SIZE_I, "42", "42", ""},
    {PROPID_GRAB_HOST_RINGBUFFER_SIZE_I, " -2147483648", "-2147483648", ""},
    {PROPID_GRAB_HOST_RINGBUFFER_SIZE_I, "12abc", "12", "abc"},
    {PROPID_GRAB_HOST_RINGBUFFER_SIZE_I, "abc", nullptr,
     "KuBaseProperty::scanImplTyped failed: syntax error (GRAB_HOST_RINGBUFFER_SIZE_I)"},
    {PROPID_GRAB_HOST_RINGBUFFER_SIZE_I, "2147483648", nullptr,
     "KuBaseProperty::scanImplTyped failed: syntax error (GRAB_HOST_RINGBUFFER_SIZE_I)"},
    // float: printed with six significant digits.
    {PROPID_FILTER_MASTER_GAMMA_F, "0.5", "0.5", ""},
    {PROPID_FILTER_MASTER_GAMMA_F, "1e-3", "0.001", ""},
    {PROPID_FILTER_MASTER_GAMMA_F, "1234567", "1.23457e+06", ""},
    {PROPID_FILTER_MASTER_GAMMA_F, "-2.5;x", "-2.5", ";x"},
    {PROPID_FILTER_MASTER_GAMMA_F, "x", nullptr,
     "KuBaseProperty::scanImplTyped failed: syntax error (FILTER_MASTER_GAMMA_F)"},
    // std::string: quoted with backslash escapes inside; before the opening quote characters are
    // kept, backslashes outside quotes are kept with their character, the input's end ends it.
    {PROPID_DEFAULT_DATA_PATH_S, R"("plain")", R"("plain")", ""},
    {PROPID_DEFAULT_DATA_PATH_S, R"("a \"quoted\" word")", R"("a \"quoted\" word")", ""},
    {PROPID_DEFAULT_DATA_PATH_S, R"("C:\\data\\x" rest)", R"("C:\\data\\x")", " rest"},
    {PROPID_DEFAULT_DATA_PATH_S, R"("\n")", R"("\\n")", ""},
    {PROPID_DEFAULT_DATA_PATH_S, R"(""after)", R"("")", "after"},
    {PROPID_DEFAULT_DATA_PATH_S, R"(no quotes at all)", R"("no quotes at all")", ""},
    {PROPID_DEFAULT_DATA_PATH_S, R"(pre"in")", R"("prein")", ""},
    {PROPID_DEFAULT_DATA_PATH_S, R"(a\"b)", R"("a\\\"b")", ""},
    {PROPID_DEFAULT_DATA_PATH_S, R"("open)", R"("open")", ""},
    {PROPID_DEFAULT_DATA_PATH_S, "", R"("")", ""},
    // enum: the value's word, looked up with the enum's prefix, then alone; case-insensitive.
    {PROPID_RENDERER_E, "D3D9", "D3D9", ""},
    {PROPID_RENDERER_E, "sdl", "SDL", ""},
    {PROPID_RENDERER_E, " RENDERER_DDRAW tail", "DDRAW", " tail"},
    {PROPID_RENDERER_E, "QT", nullptr, "KuBaseProperty::scanImplTyped failed: unknown enum constant QT (RENDERER_E)"},
    {PROPID_RENDERER_E, "", nullptr, "KuBaseProperty::scanImplTyped failed: syntax error (RENDERER_E)"},
    // size, point, rectangle: bracket forms; only the point checks its delimiters.
    {PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I, "[640,480]", "[640,480]", ""},
    {PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I, "<1x2>", "[1,2]", ""},
    {PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I, "[a,b]", nullptr, "KuBaseProperty::scanImplTyped failed: syntax error (PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I)"},
    {PROPID_CONTROL_WINDOW_POS_POINT_I, "[3,4]", "[3,4]", ""},
    {PROPID_CONTROL_WINDOW_POS_POINT_I, " [ -3 , 4 ] !", "[-3,4]", " !"},
    {PROPID_CONTROL_WINDOW_POS_POINT_I, "(3,4)", nullptr,
     "operator << for KuPoint<> couldn't read values from istream: wrong/missing delimiting characters."},
    {PROPID_CONTROL_WINDOW_POS_POINT_I, "[3;4]", nullptr,
     "operator << for KuPoint<> couldn't read values from istream: wrong/missing delimiting characters."},
    {PROPID_GRAB_USER_ROI_RECT_I, "[1,2,3,4]", "[1,2,3,4]", ""},
    {PROPID_GRAB_USER_ROI_RECT_I, "(1;-2;3;4)", "[1,-2,3,4]", ""},
    {PROPID_GRAB_USER_ROI_RECT_I, "[1,2,3]", nullptr,
     "KuBaseProperty::scanImplTyped failed: syntax error (GRAB_USER_ROI_RECT_I)"},
    // The codec's four-character code.
    {PROPID_AVI_CODEC_I, R"(DIB\20)", R"(DIB\20)", ""},
    {PROPID_AVI_CODEC_I, "MJPG", "MJPG", ""},
    {PROPID_AVI_CODEC_I, R"(\00\01\FF\7f)", R"(\00\01\ff\7f)", ""},
    {PROPID_AVI_CODEC_I, "D I B \\ 2 0", R"(DIB\20)", ""},
    {PROPID_AVI_CODEC_I, R"(a-b_)", R"(a\2db\5f)", ""},
    {PROPID_AVI_CODEC_I, R"(DIB\zz)", nullptr, "KuProperty<PROPID_AVI_CODEC_I>::scanImpl failed: syntax error (AVI_CODEC_I)"},
    {PROPID_AVI_CODEC_I, "DI", nullptr, "KuProperty<PROPID_AVI_CODEC_I>::scanImpl failed: syntax error (AVI_CODEC_I)"},
};
// clang-format on

TEST(KuPropertyTextForms, ScanAndPrintEveryValueType)
{
    // Failing cases compare the thrown text. Passing cases check three things: the variant type
    // matches the property's declared type, the printed form, and what is left in the stream.
    TextFormProperties properties;
    for (const ScanCase& c : scanCases) {
        SCOPED_TRACE(std::string("id ") + KuPropertyIdRegistry::getName(c.id) + " text [" + c.text + "]");
        const KuPropertyReference reference = properties.ref(c.id);
        std::istringstream is(c.text);
        // A null printed form marks a case whose scan must throw.
        if (!c.printed) {
            EXPECT_EQ(thrownText([&] { reference.scan(is); }), c.restOrError);
            continue;
        }
        const KuVariant value = reference.scan(is);
        EXPECT_EQ(value.getTypeId(), reference.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_KUVARIANT_TYPE)
                                         .get<KuVariantTypes::TypeId>());
        EXPECT_EQ(reference.printValue(value), c.printed);
        // Clears any state flags the scan set before the rest of the stream is compared.
        is.clear();
        // Reads the characters the scan left behind straight from the buffer; the result is empty
        // when everything was consumed.
        const std::string rest((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
        EXPECT_EQ(rest, c.restOrError);
    }
}

// Printing a value and scanning the text gives the same value back, for every value type.
TEST(KuPropertyTextForms, PrintedValuesScanBackUnchanged)
{
    TextFormProperties properties;
    // Includes edge values for each type: the int limits, tiny and large floats, strings that
    // contain quotes, backslashes and control characters, and codes with non-printing bytes.
    const std::vector<std::pair<uint32_t, KuVariant>> values = {
        {PROPID_STAY_ON_TOP_B, KuVariant(true)},
        {PROPID_STAY_ON_TOP_B, KuVariant(false)},
        {PROPID_GRAB_HOST_RINGBUFFER_SIZE_I, KuVariant(INT_MIN)},
        {PROPID_GRAB_HOST_RINGBUFFER_SIZE_I, KuVariant(INT_MAX)},
        {PROPID_FILTER_MASTER_GAMMA_F, KuVariant(-3.25f)},
        {PROPID_FILTER_MASTER_GAMMA_F, KuVariant(1e-7f)},
        {PROPID_FILTER_MASTER_GAMMA_F, KuVariant(123456.0f)},
        {PROPID_DEFAULT_DATA_PATH_S, KuVariant(std::string())},
        {PROPID_DEFAULT_DATA_PATH_S, KuVariant(std::string("two words"))},
        {PROPID_DEFAULT_DATA_PATH_S, KuVariant(std::string("say \"hi\""))},
        {PROPID_DEFAULT_DATA_PATH_S, KuVariant(std::string("C:\\dir\\"))},
        {PROPID_DEFAULT_DATA_PATH_S, KuVariant(std::string("\\\"\\\\\"\""))},
        {PROPID_DEFAULT_DATA_PATH_S, KuVariant(std::string("tab\tand\nline;#%"))},
        {PROPID_RENDERER_E, KuVariant(static_cast<unsigned long>(PROPID_RENDERER_D3D9))},
        {PROPID_RENDERER_E, KuVariant(static_cast<unsigned long>(PROPID_RENDERER_SDL))},
        {PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I, KuVariant(KuSize<int>(-1, 7))},
        {PROPID_CONTROL_WINDOW_POS_POINT_I, KuVariant(KuPoint<int>(-3, -4))},
        {PROPID_GRAB_USER_ROI_RECT_I, KuVariant(KuRect<int>(1, -2, 3, -4))},
        {PROPID_AVI_CODEC_I, KuVariant(fourcc('D', 'I', 'B', ' '))},
        {PROPID_AVI_CODEC_I, KuVariant(0)},
        {PROPID_AVI_CODEC_I, KuVariant(-1)},
    };
    for (const auto& [id, value] : values) {
        const KuPropertyReference reference = properties.ref(id);
        const std::string text = reference.printValue(value);
        SCOPED_TRACE(KuPropertyIdRegistry::getName(id) + " " + text);
        std::istringstream is(text);
        const KuVariant scanned = reference.scan(is);
        EXPECT_EQ(scanned.getTypeId(), value.getTypeId());
        // Equal type and equal value, so the print/scan pair loses nothing.
        EXPECT_TRUE(scanned == value);
        // The scan must consume the whole printed text, with no trailing characters.
        EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
    }
}

// Letters and digits print as themselves. Every other byte prints as a backslash and two lowercase
// hex digits, so the trailing space becomes \20.
TEST(KuPropertyTextForms, FourccPrintsLettersAndDigitsAndHexForTheRest)
{
    TextFormProperties properties;
    const KuPropertyReference codec = properties.ref(PROPID_AVI_CODEC_I);
    EXPECT_EQ(codec.printValue(KuVariant(fourcc('D', 'I', 'B', ' '))), "DIB\\20");
    EXPECT_EQ(codec.printValue(KuVariant(0)), "\\00\\00\\00\\00");
    EXPECT_EQ(codec.printValue(KuVariant(fourcc('x', '2', '6', '4'))), "x264");
    // The first character is the lowest byte.
    std::istringstream is("DIB\\20");
    // D, I, B and the escaped 0x20 pack into 0x20424944, with D in the lowest byte.
    EXPECT_EQ(codec.scan(is).get<int>(), 0x20424944);
}

TEST(KuPropertyTextForms, EnumWordsNeedTheProvider)
{
    TextFormProperties properties;
    const KuPropertyReference renderer = properties.ref(PROPID_RENDERER_E);
    // QT is a value in range whose enum value object the provider does not hold.
    EXPECT_EQ(renderer.printValue(KuVariant(static_cast<unsigned long>(PROPID_RENDERER_QT))), "<invalid value>");

    // Without a provider the value cannot be named, and no word is read.
    KuProperty<PROPID_RENDERER_E> detached(PROPID_RENDERER_SDL);
    const KuPropertyReference alone(&detached);
    EXPECT_EQ(alone.printValue(), "<indeterminable>");
    std::istringstream is("SDL");
    EXPECT_EQ(thrownText([&] { alone.scan(is); }),
              "KuBaseProperty::scanImplTyped failed: unknown enum constant  (RENDERER_E)");
    // The failed scan leaves the stream at position 0, so nothing was consumed.
    EXPECT_EQ(is.tellg(), 0);
}

TEST(KuPropertyTextForms, ValuesOfTheWrongTypeAreNotPrinted)
{
    TextFormProperties properties;
    // An int variant given to the float property is refused rather than converted.
    EXPECT_EQ(thrownText([&] { properties.ref(PROPID_FILTER_MASTER_GAMMA_F).printValue(KuVariant(1)); }),
              "KuConstPropertyReference::printValue type mismatch (FILTER_MASTER_GAMMA_F)");
}

TEST(KuPropertyTextForms, ExtractionOperatorScansAndWrites)
{
    TextFormProperties properties;
    std::istringstream is("SDL [5,6]");
    is >> properties.ref(PROPID_RENDERER_E) >> properties.ref(PROPID_CONTROL_WINDOW_POS_POINT_I);
    EXPECT_EQ(properties.renderer.getValue(), static_cast<unsigned long>(PROPID_RENDERER_SDL));
    EXPECT_EQ(properties.windowPos.getValue(), KuPoint<int>(5, 6));
    std::ostringstream dump;
    // The enum prints its word directly from the property; this works because the renderer belongs
    // to the provider.
    properties.renderer.printValueTo(dump);
    EXPECT_EQ(dump.str(), "SDL");
}

} // namespace
