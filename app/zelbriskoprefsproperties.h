#pragma once
// ZelBriskoPrefsProperties: the application's own preferences as properties 0x7000 to 0x700A, and
// the settings block of the chosen video compressor, kept in the section "ZELBRISKO_PREFERENCES"
// of the preference file "zelbrisko.ini".
//
// Construction values (codec 0, position (0, 0), renderer 0) are not the defaults: reading the file
// sets every property, to its stored value or its default.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/geometry/kupoint.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyprovider.h"

#include <cstdint>
#include <set>
#include <string>

class KuIniReader;

KU_PROPERTY_ENUMVAL(PROPID_RENDERER_D3D9, PROPID_RENDERER_E, 0)
KU_PROPERTY_ENUMVAL(PROPID_RENDERER_DDRAW7, PROPID_RENDERER_E, 1)
KU_PROPERTY_ENUMVAL(PROPID_RENDERER_QTIMAGE, PROPID_RENDERER_E, 2)
KU_PROPERTY_ENUMVAL(PROPID_RENDERER_SDL, PROPID_RENDERER_E, 3)

class ZelBriskoPrefsProperties : public KuPropertyProvider
{
public:
    static constexpr const char* SECTION = "ZELBRISKO_PREFERENCES";
    static constexpr const char* CODEC_CONFIG_KEY = "AVI_CODEC_CONFIG_DB";
    // "zelm" with its first character in the lowest byte.
    static constexpr int CODEC_ZELM = 'z' | ('e' << 8) | ('l' << 16) | ('m' << 24);

    // The renderers that the display reports usable on this computer.
    explicit ZelBriskoPrefsProperties(const std::string& text = std::string());
    // The same for a given set of usable renderer numbers (0 D3D9, 1 DDRAW7, 2 QTIMAGE, 3 SDL).
    ZelBriskoPrefsProperties(const std::string& text, const std::set<int>& usableRenderers);
    ZelBriskoPrefsProperties(const ZelBriskoPrefsProperties&) = delete;
    // The block, then every property and enum value; each notifies what changed.
    ZelBriskoPrefsProperties& operator=(const ZelBriskoPrefsProperties& other);
    ~ZelBriskoPrefsProperties() override;

    // Reads the section. A malformed settings block logs W and leaves the block empty; the
    // properties are read all the same (missing or unreadable entries take their defaults).
    // Other errors of the reader pass to the caller.
    void readConfig(KuIniReader& ini);
    // Replaces the section by every writable property, with its description as comment, and the
    // settings block. Errors of the reader pass to the caller. The renderer read from the file
    // stays the file's until the user chooses one (chooseRenderer): a fall-back of this run (a
    // renderer not usable here, a viewer that falls back) does not overwrite the user's choice.
    void writeConfig(KuIniReader& ini);
    // The user chose the renderer in effect: writeConfig stores it.
    void chooseRenderer() { m_storedRenderer.clear(); }

    KuDataBuffer<unsigned char> aviCodecConfig;

    KuProperty<PROPID_STAY_ON_TOP_B> stayOnTop;
    KuProperty<PROPID_ASK_FILENAMES_B> askFilenames;
    KuProperty<PROPID_SUPPRESS_ERROR_BOX_B> suppressErrorBox;
    KuProperty<PROPID_AVI_CODEC_I> aviCodec;
    KuProperty<PROPID_RENDERER_E> renderer;
    KuPropertyEnumval<PROPID_RENDERER_D3D9> rendererD3d9;
    KuPropertyEnumval<PROPID_RENDERER_DDRAW7> rendererDdraw7;
    KuPropertyEnumval<PROPID_RENDERER_QTIMAGE> rendererQtImage;
    KuPropertyEnumval<PROPID_RENDERER_SDL> rendererSdl;
    KuProperty<PROPID_RENDERER_VSYNC_B> rendererVsync;
    KuProperty<PROPID_SUPPRESS_SETTINGS_CONFIRM_BOXES_B> suppressSettingsConfirmBoxes;
    KuProperty<PROPID_CONTROL_WINDOW_POS_POINT_I> controlWindowPos;
    KuProperty<PROPID_DEFAULT_DATA_PATH_S> defaultDataPath;
    KuProperty<PROPID_AUTO_OPEN_DEVICES_B> autoOpenDevices;
    KuProperty<PROPID_AUTO_START_GRABBING_B> autoStartGrabbing;

    // The renderer numbers usable on this computer, as the display reports them.
    static std::set<int> usableRenderers();
    // Whether recordings can use the codec here: 'DIB ', or a compressor is installed for it.
    static bool isCodecUsable(uint32_t codec);
    // The codec's four characters, printable.
    static std::string fourCCText(uint32_t codec);
    // A codec that recordings cannot use here (no compressor takes it: a value from elsewhere, or
    // no FourCC at all) is replaced by the default, with an empty settings block, and said as a
    // warning, as an unreadable value is; true when it was.
    bool replaceUnusableCodec();

private:
    // The renderer's entry as read (an enum value name), until the user chooses one.
    std::string m_storedRenderer;
};
