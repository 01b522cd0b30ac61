/*
 * Implements the Video for Windows compressor calls over a process-wide registry of installed
 * compressor factories and open handles. ICOpen finds a factory by FourCC, builds a compressor
 * outside the registry lock and files it under a new handle. ICSendMessage copies that handle's
 * entry and runs the message under the handle's own mutex, so the registry lock is never held
 * while a compressor works. ICClose takes the entry out and waits for any running message.
 * ICCompressorChoose builds on ICInfo, ICOpen and a swappable presenter to fill a COMPVARS. The
 * record readers and writers convert between these structs and their fixed little-endian byte
 * layouts.
 */
#include "platform/vfw/vfw.h"

#include "platform/vfw/ffv1compressor.h"
#include "platform/vfw/mjpegcompressor.h"
#include "platform/vfw/zelmcompressor.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace platform {

using namespace vfwbytes;

// ---- records

BITMAPINFOHEADER BITMAPINFOHEADER::read(const BYTE* p)
{
    BITMAPINFOHEADER h;
    h.biSize = getU32(p);
    h.biWidth = LONG(getU32(p + 4));
    h.biHeight = LONG(getU32(p + 8));
    h.biPlanes = getU16(p + 12);
    h.biBitCount = getU16(p + 14);
    h.biCompression = getU32(p + 16);
    h.biSizeImage = getU32(p + 20);
    h.biXPelsPerMeter = LONG(getU32(p + 24));
    h.biYPelsPerMeter = LONG(getU32(p + 28));
    h.biClrUsed = getU32(p + 32);
    h.biClrImportant = getU32(p + 36);
    return h;
}

void BITMAPINFOHEADER::write(BYTE* p) const
{
    putU32(p, biSize);
    putU32(p + 4, uint32_t(biWidth));
    putU32(p + 8, uint32_t(biHeight));
    putU16(p + 12, biPlanes);
    putU16(p + 14, biBitCount);
    putU32(p + 16, biCompression);
    putU32(p + 20, biSizeImage);
    putU32(p + 24, uint32_t(biXPelsPerMeter));
    putU32(p + 28, uint32_t(biYPelsPerMeter));
    putU32(p + 32, biClrUsed);
    putU32(p + 36, biClrImportant);
}

BITMAPINFOHEADER BITMAPINFO::header() const
{
    // A block shorter than 40 bytes yields a header whose fields are all 0; biSize and biPlanes
    // are cleared explicitly because their defaults are 40 and 1.
    if (!hasHeader()) {
        BITMAPINFOHEADER none;
        none.biSize = 0;
        none.biPlanes = 0;
        return none;
    }
    return BITMAPINFOHEADER::read(data());
}

void BITMAPINFO::setHeader(const BITMAPINFOHEADER& header)
{
    // Only a short block is grown to 40 bytes. A longer block keeps its size and the bytes after
    // the header, such as a palette or masks.
    if (!hasHeader())
        m_bytes.resize(BITMAPINFOHEADER::kSize, 0);
    header.write(data());
}

std::span<const BYTE> BITMAPINFO::extra() const
{
    if (!hasHeader())
        return {};
    // Everything past byte 40; this is empty for a block of exactly 40 bytes.
    return std::span<const BYTE>(m_bytes).subspan(BITMAPINFOHEADER::kSize);
}

ICINFO ICINFO::read(const BYTE* p)
{
    ICINFO info;
    info.dwSize = getU32(p);
    info.fccType = getU32(p + 4);
    info.fccHandler = getU32(p + 8);
    info.dwFlags = getU32(p + 12);
    info.dwVersion = getU32(p + 16);
    info.dwVersionICM = getU32(p + 20);
    // The three names follow the six DWORDs as UTF-16 units: 24 + 16*2 + 128*2 + 128*2 = 568
    // bytes, which is ICINFO::kSize.
    const BYTE* q = p + 24;
    for (char16_t& c : info.szName)
        c = char16_t(getU16(q)), q += 2;
    for (char16_t& c : info.szDescription)
        c = char16_t(getU16(q)), q += 2;
    for (char16_t& c : info.szDriver)
        c = char16_t(getU16(q)), q += 2;
    return info;
}

void ICINFO::write(BYTE* p) const
{
    putU32(p, dwSize);
    putU32(p + 4, fccType);
    putU32(p + 8, fccHandler);
    putU32(p + 12, dwFlags);
    putU32(p + 16, dwVersion);
    putU32(p + 20, dwVersionICM);
    BYTE* q = p + 24;
    for (char16_t c : szName)
        putU16(q, uint16_t(c)), q += 2;
    for (char16_t c : szDescription)
        putU16(q, uint16_t(c)), q += 2;
    for (char16_t c : szDriver)
        putU16(q, uint16_t(c)), q += 2;
}

void ICINFO::setText(std::span<char16_t> field, const std::string& text)
{
    // Clearing first makes every slot after the last written character a terminator.
    std::fill(field.begin(), field.end(), u'\0');
    // UTF-8 to UTF-16 for the basic plane; anything else becomes '?'.
    size_t out = 0;
    // The out + 1 bound always leaves the final slot 0, so a 16-slot szName holds at most 15
    // characters.
    for (size_t i = 0; i < text.size() && out + 1 < field.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t code = '?';
        size_t length = 1;
        if (c < 0x80) {
            code = c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            code = char32_t(c & 0x1F) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            length = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
            code = char32_t(c & 0x0F) << 12 | char32_t(static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6 |
                   (static_cast<unsigned char>(text[i + 2]) & 0x3F);
            length = 3;
        } else {
            // Four-byte lead bytes and bytes that cannot start a sequence give one '?'. Their
            // continuation bytes are skipped, so a character outside the basic plane takes one
            // slot.
            while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
                ++length;
        }
        field[out++] = char16_t(code);
        i += length;
    }
}

std::string ICINFO::getText(std::span<const char16_t> field)
{
    std::string text;
    for (char16_t c : field) {
        if (c == 0)
            break;
        // The reverse of setText for the basic plane: 0xE9 is below 0x800 and becomes 0xC3 0xA9.
        if (c < 0x80) {
            text += char(c);
        } else if (c < 0x800) {
            text += char(0xC0 | (c >> 6));
            text += char(0x80 | (c & 0x3F));
        } else {
            text += char(0xE0 | (c >> 12));
            text += char(0x80 | ((c >> 6) & 0x3F));
            text += char(0x80 | (c & 0x3F));
        }
    }
    return text;
}

COMPVARS COMPVARS::read(const BYTE* p)
{
    COMPVARS cv;
    cv.cbSize = LONG(getU32(p));
    cv.dwFlags = getU32(p + 4);
    // p + 8: hic; p + 20 ... p + 32: lpbiIn, lpbiOut, lpBitsOut, lpBitsPrev
    cv.fccType = getU32(p + 12);
    cv.fccHandler = getU32(p + 16);
    cv.lFrame = LONG(getU32(p + 36));
    cv.lKey = LONG(getU32(p + 40));
    cv.lDataRate = LONG(getU32(p + 44));
    cv.lQ = LONG(getU32(p + 48));
    cv.lKeyCount = LONG(getU32(p + 52));
    // p + 56: lpState
    cv.cbState = LONG(getU32(p + 60));
    return cv;
}

void COMPVARS::write(BYTE* p) const
{
    // Zeroing all 64 bytes first is what leaves the handle and pointer slots 0 in the stored form.
    std::fill(p, p + kSize, BYTE(0));
    putU32(p, uint32_t(cbSize));
    putU32(p + 4, dwFlags);
    putU32(p + 12, fccType);
    putU32(p + 16, fccHandler);
    putU32(p + 36, uint32_t(lFrame));
    putU32(p + 40, uint32_t(lKey));
    putU32(p + 44, uint32_t(lDataRate));
    putU32(p + 48, uint32_t(lQ));
    putU32(p + 52, uint32_t(lKeyCount));
    putU32(p + 60, uint32_t(cbState));
}

// ---- compressors

void VfwCompressor::describe(ICINFO& info, DWORD fccHandler, DWORD flags, const std::string& name,
                             const std::string& description, const std::string& driver)
{
    info.fccType = ICTYPE_VIDEO;
    info.fccHandler = fccHandler;
    info.dwFlags = flags;
    // dwVersionICM and dwSize keep the values the caller's record already had; dispatch resets the
    // record to its defaults before getInfo.
    info.dwVersion = 1;
    ICINFO::setText(info.szName, name);
    ICINFO::setText(info.szDescription, description);
    ICINFO::setText(info.szDriver, driver);
}

std::vector<BYTE> VfwCompressor::u32State(DWORD value)
{
    std::vector<BYTE> state(4);
    putU32(state.data(), value);
    return state;
}

bool VfwCompressor::readU32State(std::span<const BYTE> state, DWORD max, DWORD& value)
{
    // On rejection value is left untouched. A 4-byte state holding 7 with max 5 fails, and so does
    // a 3-byte state.
    if (state.size() != 4 || getU32(state.data()) > max)
        return false;
    value = getU32(state.data());
    return true;
}

// ---- installed compressors and open handles

namespace {

// Folds each of the four bytes separately. 'MJPG' and 'mjpg' both become 'mjpg', so types, and
// handlers where asked, compare without regard to case.
DWORD lowerFourCC(DWORD code)
{
    DWORD lower = 0;
    for (int i = 0; i < 4; ++i)
        lower |= DWORD(std::tolower(int((code >> (8 * i)) & 0xFF))) << (8 * i);
    return lower;
}

struct Installed
{
    DWORD fccType;
    DWORD fccHandler;
    VfwCompressorFactory factory;
};

struct Open
{
    std::shared_ptr<VfwCompressor> compressor;
    // Held in a shared_ptr so that ICClose and a running ICSendMessage, each holding a copy of the
    // entry, lock the same mutex after the map entry is gone.
    std::shared_ptr<std::mutex> lock; // one message at a time per handle
};

struct Registry
{
    std::mutex mutex;
    std::vector<Installed> installed; // in installation order
    std::map<HIC, Open> open;
    // Handles count up from 0x100 and are never reused, so a closed handle can never reach a later
    // compressor.
    HIC next = 0x100;
    CompressorChooserPresenter presenter;

    // The built-in compressors go in first. Their order decides ICInfo's indexes and which entry a
    // case-insensitive lookup finds.
    Registry()
    {
        installed.push_back({ICTYPE_VIDEO, mmioFOURCC('M', 'J', 'P', 'G'),
                             [] { return std::make_unique<MjpegCompressor>(); }});
        installed.push_back({ICTYPE_VIDEO, mmioFOURCC('F', 'F', 'V', '1'),
                             [] { return std::make_unique<Ffv1Compressor>(); }});
        installed.push_back({ICTYPE_VIDEO, mmioFOURCC('z', 'e', 'l', 'm'),
                             [] { return std::make_unique<ZelmCompressor>(); }});
    }
};

Registry& registry()
{
    // A function-local static is initialised once, even with concurrent first calls, so the
    // built-ins are installed on first use.
    static Registry instance;
    return instance;
}

std::vector<Installed>::iterator findInstalled(Registry& r, DWORD fccType, DWORD fccHandler)
{
    // An exact handler match wins. Only when there is none does the first case-insensitive match
    // count, so 'mjpg' opens the installed 'MJPG'.
    auto exact = std::find_if(r.installed.begin(), r.installed.end(), [&](const Installed& i) {
        return lowerFourCC(i.fccType) == lowerFourCC(fccType) && i.fccHandler == fccHandler;
    });
    if (exact != r.installed.end())
        return exact;
    return std::find_if(r.installed.begin(), r.installed.end(), [&](const Installed& i) {
        return lowerFourCC(i.fccType) == lowerFourCC(fccType) && lowerFourCC(i.fccHandler) == lowerFourCC(fccHandler);
    });
}

bool lookup(HIC hic, Open& found)
{
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    auto it = r.open.find(hic);
    if (it == r.open.end())
        return false;
    // The entry is copied, so the caller holds its own references to the compressor and the mutex
    // after the registry lock is released.
    found = it->second;
    return true;
}

LRESULT dispatch(VfwCompressor& c, UINT msg, DWORD_PTR dw1, DWORD_PTR dw2)
{
    const auto* in = reinterpret_cast<const BITMAPINFO*>(dw1);
    switch (msg) {
    case ICM_GETSTATE: {
        const std::vector<BYTE> state = c.getState();
        // A null buffer asks only for the size, so a caller can allocate before a second call.
        if (!dw1)
            return LRESULT(state.size());
        if (dw2 < state.size())
            return ICERR_BADSIZE;
        std::copy(state.begin(), state.end(), reinterpret_cast<BYTE*>(dw1));
        return ICERR_OK;
    }
    case ICM_SETSTATE: {
        if (!dw1 && dw2)
            return 0;
        std::span<const BYTE> state(reinterpret_cast<const BYTE*>(dw1), size_t(dw2));
        if (!c.setState(state))
            return 0;
        // Success is reported as the size taken. An accepted empty state still returns 1, because
        // 0 would mean failure.
        return LRESULT(std::max<size_t>(state.size(), 1));
    }
    case ICM_GETINFO: {
        if (!dw1 || dw2 < ICINFO::kSize)
            return 0;
        auto* info = reinterpret_cast<ICINFO*>(dw1);
        *info = ICINFO();
        c.getInfo(*info);
        return LRESULT(ICINFO::kSize);
    }
    case ICM_COMPRESS_GET_FORMAT:
        if (!in)
            return ICERR_BADPARAM;
        return c.getFormat(*in, reinterpret_cast<BITMAPINFO*>(dw2));
    case ICM_COMPRESS_QUERY:
        if (!in)
            return ICERR_BADPARAM;
        return c.query(*in, reinterpret_cast<const BITMAPINFO*>(dw2));
    case ICM_COMPRESS_GET_SIZE:
        if (!in || !dw2)
            return ICERR_BADPARAM;
        return c.getSize(*in, *reinterpret_cast<const BITMAPINFO*>(dw2));
    case ICM_COMPRESS_BEGIN:
        if (!in || !dw2)
            return ICERR_BADPARAM;
        return c.begin(*in, *reinterpret_cast<const BITMAPINFO*>(dw2));
    case ICM_COMPRESS: {
        const auto* args = reinterpret_cast<const ICCOMPRESS*>(dw1);
        // dw2 must hold at least sizeof(ICCOMPRESS), which ICCompress always passes. All four
        // buffers must be present before the compressor sees the arguments.
        if (!args || dw2 < sizeof(ICCOMPRESS) || !args->lpbiInput || !args->lpbiOutput || !args->lpOutput ||
            !args->lpInput)
            return ICERR_BADPARAM;
        return c.compress(*args);
    }
    case ICM_COMPRESS_END:
        return c.end();
    default:
        return ICERR_UNSUPPORTED;
    }
}

} // namespace

BOOL ICInstall(DWORD fccType, DWORD fccHandler, VfwCompressorFactory factory)
{
    if (!factory)
        return 0;
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    // Replacement uses the exact handler, so installing 'mjpg' next to 'MJPG' adds a second entry
    // rather than replacing the first.
    auto it = std::find_if(r.installed.begin(), r.installed.end(), [&](const Installed& i) {
        return lowerFourCC(i.fccType) == lowerFourCC(fccType) && i.fccHandler == fccHandler;
    });
    if (it != r.installed.end())
        it->factory = std::move(factory);
    else
        r.installed.push_back({fccType, fccHandler, std::move(factory)});
    return 1;
}

BOOL ICRemove(DWORD fccType, DWORD fccHandler)
{
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    auto it = std::find_if(r.installed.begin(), r.installed.end(), [&](const Installed& i) {
        return lowerFourCC(i.fccType) == lowerFourCC(fccType) && i.fccHandler == fccHandler;
    });
    if (it == r.installed.end())
        return 0;
    r.installed.erase(it);
    return 1;
}

BOOL ICInfo(DWORD fccType, DWORD index, ICINFO* info)
{
    if (!info)
        return 0;
    VfwCompressorFactory factory;
    {
        Registry& r = registry();
        std::lock_guard guard(r.mutex);
        DWORD n = 0;
        for (const Installed& i : r.installed) {
            if (lowerFourCC(i.fccType) != lowerFourCC(fccType))
                continue;
            // index counts only compressors of the requested type, in installation order.
            if (n++ == index) {
                factory = i.factory;
                break;
            }
        }
    }
    if (!factory)
        return 0;
    // The factory runs after the registry lock is released, so it can take time or call back into
    // these functions without blocking on the mutex it would otherwise hold.
    const std::unique_ptr<VfwCompressor> compressor = factory();
    if (!compressor)
        return 0;
    *info = ICINFO();
    compressor->getInfo(*info);
    return 1;
}

HIC ICOpen(DWORD fccType, DWORD fccHandler, UINT wMode)
{
    if (wMode != ICMODE_COMPRESS && wMode != ICMODE_QUERY)
        return 0;
    VfwCompressorFactory factory;
    Registry& r = registry();
    {
        std::lock_guard guard(r.mutex);
        auto it = findInstalled(r, fccType, fccHandler);
        if (it == r.installed.end())
            return 0;
        factory = it->factory;
    }
    std::unique_ptr<VfwCompressor> compressor = factory();
    if (!compressor)
        return 0;
    // The lock is taken again only to file the new compressor. The handle comes from the counter,
    // so handles already open are unaffected.
    std::lock_guard guard(r.mutex);
    const HIC hic = r.next++;
    r.open.emplace(hic, Open{std::shared_ptr<VfwCompressor>(std::move(compressor)), std::make_shared<std::mutex>()});
    return hic;
}

LRESULT ICClose(HIC hic)
{
    Open closing;
    {
        Registry& r = registry();
        std::lock_guard guard(r.mutex);
        auto it = r.open.find(hic);
        if (it == r.open.end())
            return ICERR_BADHANDLE;
        // Once erased, the handle is refused by every later call, while messages that already
        // looked it up keep their own references.
        closing = std::move(it->second);
        r.open.erase(it);
    }
    // A message still running on another thread keeps the compressor until it returns.
    std::lock_guard wait(*closing.lock);
    return ICERR_OK;
}

LRESULT ICGetInfo(HIC hic, ICINFO* info, DWORD cb)
{
    return ICSendMessage(hic, ICM_GETINFO, DWORD_PTR(info), cb);
}

LRESULT ICSendMessage(HIC hic, UINT msg, DWORD_PTR dw1, DWORD_PTR dw2)
{
    Open open;
    if (!lookup(hic, open))
        return msg == ICM_SETSTATE || msg == ICM_GETINFO ? 0 : ICERR_BADHANDLE;
    // Messages on one handle run one at a time. Different handles run in parallel because the
    // registry mutex is already released.
    std::lock_guard guard(*open.lock);
    return dispatch(*open.compressor, msg, dw1, dw2);
}

LRESULT ICCompress(HIC hic, DWORD dwFlags, BITMAPINFO* lpbiOutput, void* lpData, const BITMAPINFO* lpbiInput,
                   const void* lpBits, DWORD* lpckid, DWORD* lpdwFlags, LONG lFrameNum, DWORD dwFrameSize,
                   DWORD dwQuality, const BITMAPINFO* lpbiPrev, const void* lpPrev)
{
    // The arguments live on this stack frame only for the synchronous call.
    ICCOMPRESS args;
    args.dwFlags = dwFlags;
    args.lpbiOutput = lpbiOutput;
    args.lpOutput = lpData;
    args.lpbiInput = lpbiInput;
    args.lpInput = lpBits;
    args.lpckid = lpckid;
    args.lpdwFlags = lpdwFlags;
    args.lFrameNum = lFrameNum;
    args.dwFrameSize = dwFrameSize;
    args.dwQuality = dwQuality;
    args.lpbiPrev = lpbiPrev;
    args.lpPrev = lpPrev;
    return ICSendMessage(hic, ICM_COMPRESS, DWORD_PTR(&args), sizeof args);
}

// ---- chooser

CompressorChooserPresenter setCompressorChooserPresenter(CompressorChooserPresenter presenter)
{
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    // The new presenter goes in and the old one comes out through the same parameter.
    std::swap(r.presenter, presenter);
    return presenter;
}

BOOL ICCompressorChoose(void* hwnd, UINT uiFlags, const BITMAPINFO* pvIn, const void* /*lpData*/, COMPVARS* pc,
                        const char* lpszTitle)
{
    // cbSize must be exactly 64, the stored COMPVARS size.
    if (!pc || pc->cbSize != LONG(COMPVARS::kSize))
        return 0;
    CompressorChooserRequest request;
    request.parent = hwnd;
    request.title = lpszTitle ? lpszTitle : "";
    // The uncompressed choice always heads the list and has no quality setting.
    request.choices.push_back({kFullFramesHandler, "Full Frames", kFullFramesText, false});
    ICINFO info;
    for (DWORD i = 0; ICInfo(ICTYPE_VIDEO, i, &info); ++i) {
        if (!(uiFlags & ICMF_CHOOSE_ALLCOMPRESSORS) && pvIn) {
            // Each candidate is filtered by opening it in query mode and asking whether it accepts
            // the input with no output format. The probe handle is closed either way.
            const HIC probe = ICOpen(ICTYPE_VIDEO, info.fccHandler, ICMODE_QUERY);
            const LRESULT accepted = probe ? ICCompressQuery(probe, pvIn, nullptr) : ICERR_BADHANDLE;
            if (probe)
                ICClose(probe);
            if (accepted != ICERR_OK)
                continue;
        }
        request.choices.push_back({info.fccHandler, ICINFO::getText(info.szName),
                                   ICINFO::getText(info.szDescription), (info.dwFlags & VIDCF_QUALITY) != 0});
    }
    const bool valid = (pc->dwFlags & ICMF_COMPVARS_VALID) != 0;
    request.fccHandler = valid ? pc->fccHandler : 0;
    request.quality = valid ? pc->lQ : ICQUALITY_DEFAULT;

    // The presenter is copied under the lock but called without it, because it waits on the user.
    CompressorChooserPresenter presenter;
    {
        Registry& r = registry();
        std::lock_guard guard(r.mutex);
        presenter = r.presenter;
    }
    if (!presenter || !presenter(request))
        return 0;
    // The presenter's answer counts only when it names a listed handler; otherwise pc stays
    // unchanged.
    auto chosen = std::find_if(request.choices.begin(), request.choices.end(),
                               [&](const CompressorChoice& c) { return c.fccHandler == request.fccHandler; });
    if (chosen == request.choices.end())
        return 0;

    HIC hic = 0;
    if (chosen->fccHandler != kFullFramesHandler) {
        hic = ICOpen(ICTYPE_VIDEO, chosen->fccHandler, ICMODE_COMPRESS);
        if (!hic)
            return 0;
        // Saved state is applied only when the user kept the preselected compressor. Its result is
        // not checked.
        if (valid && pc->fccHandler == chosen->fccHandler && pc->lpState && pc->cbState > 0)
            ICSendMessage(hic, ICM_SETSTATE, DWORD_PTR(pc->lpState), DWORD_PTR(pc->cbState));
    }
    pc->hic = hic;
    pc->fccType = ICTYPE_VIDEO;
    pc->fccHandler = chosen->fccHandler;
    // Quality is kept only for a compressor with VIDCF_QUALITY and a non-negative request, capped
    // at 10000: 12000 becomes 10000, and -1 gives ICQUALITY_DEFAULT.
    pc->lQ = chosen->quality && request.quality >= 0 ? std::min(request.quality, ICQUALITY_HIGH) : ICQUALITY_DEFAULT;
    // The flag is OR-ed in so the caller's other flag bits survive.
    pc->dwFlags |= ICMF_COMPVARS_VALID;
    return 1;
}

void ICCompressorFree(COMPVARS* pc)
{
    if (!pc)
        return;
    if (pc->hic)
        ICClose(pc->hic);
    // fccHandler, lQ and dwFlags are left alone, so the freed record can preselect the same choice
    // in a later ICCompressorChoose.
    pc->hic = 0;
    pc->lpbiIn = nullptr;
    pc->lpbiOut = nullptr;
    pc->lpBitsOut = nullptr;
    pc->lpBitsPrev = nullptr;
}

} // namespace platform
