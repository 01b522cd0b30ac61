/*
 * Builds the preference properties, reads and writes them in one ini section together with the
 * codec's binary block, and checks the codec against the compressors installed here. Renderer enum
 * values are registered only for usable renderers, and the renderer default moves past unusable
 * ones. Because of that, a renderer name stored in the file can fail to be a property in this run.
 * readConfig remembers such a stored entry and writeConfig writes it back, while the property
 * itself runs on the default.
 */
#include "app/zelbriskoprefsproperties.h"

#include "avi/kmmaviwriter.h"
#include "display/qt/kqtg2dviewer.h"
#include "foundation/core/kuprintable.h"
#include "foundation/files/kuinireader.h"
#include "foundation/log/kulog.h"
#include "platform/vfw/vfw.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include <climits>

namespace {

const char* const kRendererDescription = "preferred viewer window image rendering method";
const char* const kRendererKey = "RENDERER_E";
// Indexed by renderer number 0 ... 3, in the same order as the enum values; readConfig matches the
// stored entry against these names.
const char* const kRendererNames[] = {"RENDERER_D3D9", "RENDERER_DDRAW7", "RENDERER_QTIMAGE", "RENDERER_SDL"};

// The lower right corner of the desktop: the window position's maximum. Without a screen (no GUI
// yet) nothing limits the position.
KuPoint<int> desktopMaximum()
{
    // primaryScreen needs a QGuiApplication; with only a QCoreApplication or none, qobject_cast
    // yields null.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect desktop = screen->virtualGeometry();
            // virtualGeometry spans all screens of the virtual desktop, not only the primary one.
            return KuPoint<int>(desktop.right(), desktop.bottom());
        }
    }
    return KuPoint<int>(INT_MAX, INT_MAX);
}

} // namespace

std::set<int> ZelBriskoPrefsProperties::usableRenderers()
{
    std::set<int> usable;
    for (Kqtg2dViewer::eRenderer renderer : Kqtg2dViewer::getAvailableRenderers())
        usable.insert(int(renderer));
    return usable;
}

ZelBriskoPrefsProperties::ZelBriskoPrefsProperties(const std::string& text)
    : ZelBriskoPrefsProperties(text, usableRenderers())
{
}

ZelBriskoPrefsProperties::ZelBriskoPrefsProperties(const std::string& /*text*/, const std::set<int>& usable)
    : stayOnTop(false, false, false, true, true, true, "viewer window stays on top"),
      askFilenames(true, true, false, true, true, true, "ask for filenames each time when storing snapshots or avis"),
      suppressErrorBox(false, false, false, true, true, true, "suppress error box at device failure"),
      aviCodec(0, CODEC_ZELM, INT_MIN, INT_MAX, 1, true, "avi compression codec fourcc code"),
      renderer(0ul, PROPID_RENDERER_D3D9, PROPID_RENDERER_D3D9, PROPID_RENDERER_SDL, 1ul, true,
               kRendererDescription),
      rendererD3d9("Direct3D9"),
      rendererDdraw7("DirectDraw7"),
      rendererQtImage("QtImage"),
      rendererSdl("SDL"),
      rendererVsync(false, false, false, true, true, true, "enable 'wait for vsync' if supported by renderer"),
      suppressSettingsConfirmBoxes(false, false, false, true, true, true,
                                   "suppress confirm boxes at delete/discard settings"),
      controlWindowPos(KuPoint<int>(0, 0), KuPoint<int>(20, 20), KuPoint<int>(0, 0), desktopMaximum(),
                       KuPoint<int>(1, 1), true, "control window desktop position"),
      defaultDataPath("", "", "0", "1024", "chars", true,
                      "default path for snapshots, avis or device config files"),
      autoOpenDevices(false, false, false, true, true, true, "auto-open new devices when Brisko is idle"),
      autoStartGrabbing(false, false, false, true, true, true, "auto-start grabbing when a device is opened")
{
    addProperty(&stayOnTop);
    addProperty(&askFilenames);
    addProperty(&suppressErrorBox);
    addProperty(&aviCodec);
    addProperty(&renderer);

    KuBaseProperty* const values[4] = {&rendererD3d9, &rendererDdraw7, &rendererQtImage, &rendererSdl};
    // Example: with usable {2, 3}, number 0 moves the default from D3D9 to DDRAW7, number 1 moves
    // it from DDRAW7 to QTIMAGE, and number 2 is added with the default staying there. Only the
    // current default is ever moved, so an unusable renderer that is not the default changes
    // nothing.
    for (int number = 0; number < 4; ++number) {
        if (usable.count(number)) {
            addProperty(values[number]);
        } else if (number < 3 && renderer.getDefault() == static_cast<unsigned long>(PROPID_RENDERER_D3D9 + number)) {
            // Walk the default on to the next renderer; QtImage is always usable, so it stops there.
            renderer.setDataWithDescription(kRendererDescription, renderer.getValue(),
                                            static_cast<unsigned long>(PROPID_RENDERER_D3D9 + number + 1), PROPID_RENDERER_D3D9,
                                            PROPID_RENDERER_SDL, 1ul, true);
        }
    }

    addProperty(&rendererVsync);
    addProperty(&suppressSettingsConfirmBoxes);
    addProperty(&controlWindowPos);
    addProperty(&defaultDataPath);
    addProperty(&autoOpenDevices);
    addProperty(&autoStartGrabbing);
}

ZelBriskoPrefsProperties::~ZelBriskoPrefsProperties() = default;

ZelBriskoPrefsProperties& ZelBriskoPrefsProperties::operator=(const ZelBriskoPrefsProperties& other)
{
    if (this == &other)
        return *this;
    // The block is copied before aviCodec, so listeners told of a new codec already find the
    // matching block.
    aviCodecConfig = other.aviCodecConfig;
    stayOnTop = other.stayOnTop;
    askFilenames = other.askFilenames;
    suppressErrorBox = other.suppressErrorBox;
    aviCodec = other.aviCodec;
    renderer = other.renderer;
    rendererD3d9 = other.rendererD3d9;
    rendererDdraw7 = other.rendererDdraw7;
    rendererQtImage = other.rendererQtImage;
    rendererSdl = other.rendererSdl;
    rendererVsync = other.rendererVsync;
    suppressSettingsConfirmBoxes = other.suppressSettingsConfirmBoxes;
    controlWindowPos = other.controlWindowPos;
    defaultDataPath = other.defaultDataPath;
    autoOpenDevices = other.autoOpenDevices;
    autoStartGrabbing = other.autoStartGrabbing;
    return *this;
}

void ZelBriskoPrefsProperties::readConfig(KuIniReader& ini)
{
    // A damaged block must not cost the user the other preferences: it is dropped with a warning.
    try {
        ini.readValueDef(SECTION, CODEC_CONFIG_KEY, aviCodecConfig, KuDataBuffer<unsigned char>());
    } catch (const KxIniSyntaxError& e) {
        aviCodecConfig = KuDataBuffer<unsigned char>();
        kuLogW << "ZelBriskoPrefsProperties::readConfig: " << e.what() << ", using an empty "
               << CODEC_CONFIG_KEY << KuLogStream::endLine;
    }
    // Cleared first, so a name from an earlier read does not survive into this one.
    m_storedRenderer.clear();
    std::string stored;
    std::string storedName;
    // either word form: "RENDERER_D3D9" or "D3D9"
    if (ini.readSectionEntryValue(SECTION, kRendererKey, stored))
        for (const std::string name : kRendererNames)
            if (stored == name || "RENDERER_" + stored == name) {
                // Example: "SDL" matches because "RENDERER_SDL" is in the list. The entry is kept
                // as written, and the full name goes to storedName.
                m_storedRenderer = stored;
                storedName = name;
            }
    // A known renderer that this run cannot use (its library is missing) is not read as a value
    // (it would be "unknown"): the viewers use the default, and the file keeps the choice.
    const bool unavailable = !storedName.empty() && !getConstPropertyReference(storedName).isValid();
    if (unavailable)
        renderer.setWritable(false);
    ini.readProperties(SECTION, *this, true);
    if (unavailable) {
        renderer.setWritable(true);
        renderer.setValue(renderer.getDefault());
        // The renderer's value is also the id of its enum value property, so looking up that id
        // yields the name, such as "RENDERER_QTIMAGE".
        const std::string used = getConstPropertyReference(uint32_t(renderer.getValue())).getName();
        // substr(9) drops the nine characters of "RENDERER_"; storedName here is always one of the
        // full names, while the min guards a shorter name.
        kuLogI << "ZelBriskoPrefsProperties::readConfig: the renderer " << storedName.substr(9)
               << " is not available, the viewers use " << used.substr(std::min<size_t>(9, used.size()))
               << KuLogStream::endLine;
    }
}

bool ZelBriskoPrefsProperties::isCodecUsable(uint32_t codec)
{
    if (codec == KmmAviWriter::kCodecUncompressed)
        return true;
    // Query mode only asks whether some compressor takes the codec; the handle is closed at once
    // because nothing is compressed here.
    const platform::HIC compressor = platform::ICOpen(platform::ICTYPE_VIDEO, codec, platform::ICMODE_QUERY);
    if (!compressor)
        return false;
    platform::ICClose(compressor);
    return true;
}

std::string ZelBriskoPrefsProperties::fourCCText(uint32_t codec)
{
    std::string text;
    // Lowest byte first: CODEC_ZELM yields "z", "e", "l", "m" in that order.
    for (int i = 0; i < 4; ++i)
        text += char((codec >> (8 * i)) & 0xFFu);
    return kuPrintable(text);
}

bool ZelBriskoPrefsProperties::replaceUnusableCodec()
{
    const uint32_t codec = uint32_t(aviCodec.getValue());
    if (isCodecUsable(codec))
        return false;
    // The old block belongs to the dropped codec, so it is emptied too.
    aviCodec.setValue(aviCodec.getDefault());
    aviCodecConfig = KuDataBuffer<unsigned char>();
    kuLogW << "ZelBriskoPrefsProperties: no compressor for the avi codec '" << fourCCText(codec)
           << "', using default value '" << fourCCText(uint32_t(aviCodec.getValue())) << "'" << KuLogStream::endLine;
    return true;
}

void ZelBriskoPrefsProperties::writeConfig(KuIniReader& ini)
{
    // The renderer entry is written here with its current value, which may be a fall-back. While
    // the user has not chosen a renderer, the next line overwrites that entry, so this order keeps
    // the file's choice.
    ini.writeProperties(SECTION, *this, true, true);
    if (!m_storedRenderer.empty())
        ini.writeValue(SECTION, kRendererKey, m_storedRenderer);
    // Written separately because writeProperties covers only the properties.
    ini.writeValue(SECTION, CODEC_CONFIG_KEY, aviCodecConfig);
    ini.writeEntryComment(SECTION, CODEC_CONFIG_KEY, "avi compression codec binary settings block");
}
