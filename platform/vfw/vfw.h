#pragma once
// Video for Windows, the part a recorder uses: installable video compressors opened by FourCC,
// their information record and settings state, format negotiation, per-frame compression and the
// compressor chooser, with the Windows names, codes and records.
//
// Records kept in files or handed over as bytes are read and written field by field,
// little-endian, in the sizes of 32-bit Windows: BITMAPINFOHEADER 40 bytes, COMPVARS 64, ICINFO
// 568. Handles and pointers are not part of a stored COMPVARS: their slots are written as 0 and
// never read back, so a stored record cannot name a compressor or memory of this process.
//
// Installed here: 'MJPG' (JPEG frames), 'FFV1' (lossless, intra only) and 'zelm' (the maker's
// lossless codec); tests install their own compressors with ICInstall. Handles are numbers that
// are never reused; a stale or foreign handle is refused with ICERR_BADHANDLE. The calls may be
// made from any thread; one handle is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using LRESULT = intptr_t;
using DWORD_PTR = uintptr_t;
using HIC = uintptr_t; // 0: no compressor

constexpr DWORD mmioFOURCC(char a, char b, char c, char d)
{
    return DWORD(BYTE(a)) | DWORD(BYTE(b)) << 8 | DWORD(BYTE(c)) << 16 | DWORD(BYTE(d)) << 24;
}

constexpr DWORD ICTYPE_VIDEO = mmioFOURCC('v', 'i', 'd', 'c');
constexpr UINT ICMODE_COMPRESS = 1;
constexpr UINT ICMODE_QUERY = 4;

// Results of the compressor messages: 0 or a count for success, negative for failure.
constexpr LRESULT ICERR_OK = 0;
constexpr LRESULT ICERR_UNSUPPORTED = -1;
constexpr LRESULT ICERR_BADFORMAT = -2;
constexpr LRESULT ICERR_MEMORY = -3;
constexpr LRESULT ICERR_INTERNAL = -4;
constexpr LRESULT ICERR_BADFLAGS = -5;
constexpr LRESULT ICERR_BADPARAM = -6;
constexpr LRESULT ICERR_BADSIZE = -7;
constexpr LRESULT ICERR_BADHANDLE = -8;
constexpr LRESULT ICERR_ERROR = -100;

constexpr UINT ICM_USER = 0x4000;
constexpr UINT ICM_COMPRESS_GET_FORMAT = ICM_USER + 4;
constexpr UINT ICM_COMPRESS_GET_SIZE = ICM_USER + 5;
constexpr UINT ICM_COMPRESS_QUERY = ICM_USER + 6;
constexpr UINT ICM_COMPRESS_BEGIN = ICM_USER + 7;
constexpr UINT ICM_COMPRESS = ICM_USER + 8;
constexpr UINT ICM_COMPRESS_END = ICM_USER + 9;
constexpr UINT ICM_GETSTATE = 0x5000;
constexpr UINT ICM_SETSTATE = 0x5001;
constexpr UINT ICM_GETINFO = 0x5002;

// ICINFO::dwFlags
constexpr DWORD VIDCF_QUALITY = 0x1;
constexpr DWORD VIDCF_CRUNCH = 0x2;
constexpr DWORD VIDCF_TEMPORAL = 0x4;
constexpr DWORD VIDCF_COMPRESSFRAMES = 0x8;

constexpr DWORD ICCOMPRESS_KEYFRAME = 0x1;
constexpr DWORD AVIIF_KEYFRAME = 0x10;

constexpr UINT ICMF_CHOOSE_ALLCOMPRESSORS = 0x8;
constexpr DWORD ICMF_COMPVARS_VALID = 0x1;
constexpr LONG ICQUALITY_DEFAULT = -1;
constexpr LONG ICQUALITY_HIGH = 10000;

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_BITFIELDS = 3;

// Little-endian fields of byte records.
namespace vfwbytes {
inline uint16_t getU16(const BYTE* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t getU32(const BYTE* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void putU16(BYTE* p, uint16_t v)
{
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
inline void putU32(BYTE* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = BYTE(v >> (8 * i));
}
} // namespace vfwbytes

struct BITMAPINFOHEADER
{
    static constexpr size_t kSize = 40;

    DWORD biSize = kSize;
    LONG biWidth = 0;
    LONG biHeight = 0; // positive: rows bottom-up
    WORD biPlanes = 1;
    WORD biBitCount = 0;
    DWORD biCompression = BI_RGB;
    DWORD biSizeImage = 0;
    LONG biXPelsPerMeter = 0;
    LONG biYPelsPerMeter = 0;
    DWORD biClrUsed = 0;
    DWORD biClrImportant = 0;

    // p holds at least kSize bytes.
    static BITMAPINFOHEADER read(const BYTE* p);
    void write(BYTE* p) const;
};

// A bitmap format as Windows keeps it in one block: a BITMAPINFOHEADER and what follows it (bit
// masks, a palette, a codec's extension). The block's size is fixed when it is made; compressors
// write formats into a block of the caller's size.
class BITMAPINFO
{
public:
    BITMAPINFO() = default;
    // size zero bytes.
    explicit BITMAPINFO(size_t size) : m_bytes(size, 0) {}
    explicit BITMAPINFO(std::vector<BYTE> bytes) : m_bytes(std::move(bytes)) {}

    size_t size() const { return m_bytes.size(); }
    BYTE* data() { return m_bytes.data(); }
    const BYTE* data() const { return m_bytes.data(); }
    std::span<const BYTE> bytes() const { return m_bytes; }
    std::span<BYTE> bytes() { return m_bytes; }
    // Whether the block holds a whole header.
    bool hasHeader() const { return m_bytes.size() >= BITMAPINFOHEADER::kSize; }
    // The header; all fields 0 when the block is shorter than a header.
    BITMAPINFOHEADER header() const;
    // Writes the header into the first 40 bytes, growing a shorter block to 40.
    void setHeader(const BITMAPINFOHEADER& header);
    // The bytes after the 40-byte header.
    std::span<const BYTE> extra() const;

    DWORD sizeImage() const { return hasHeader() ? vfwbytes::getU32(data() + 20) : 0; }
    void setSizeImage(DWORD size)
    {
        if (hasHeader())
            vfwbytes::putU32(data() + 20, size);
    }

private:
    std::vector<BYTE> m_bytes;
};

// The compressor information record (names in UTF-16 as Windows keeps them).
struct ICINFO
{
    static constexpr size_t kSize = 568;

    DWORD dwSize = kSize;
    DWORD fccType = 0;
    DWORD fccHandler = 0;
    DWORD dwFlags = 0;
    DWORD dwVersion = 0;
    DWORD dwVersionICM = 0x0104;
    char16_t szName[16] = {};
    char16_t szDescription[128] = {};
    char16_t szDriver[128] = {};

    static ICINFO read(const BYTE* p);
    void write(BYTE* p) const;
    // Names from UTF-8 text (cut to the field, always terminated) and back.
    static void setText(std::span<char16_t> field, const std::string& text);
    static std::string getText(std::span<const char16_t> field);
};

// The compression settings the chooser fills in. In memory it holds this process's handle and
// pointers; its stored form has 16 four-byte fields with those slots 0.
struct COMPVARS
{
    static constexpr size_t kSize = 64;

    LONG cbSize = LONG(kSize);
    DWORD dwFlags = 0;
    HIC hic = 0;
    DWORD fccType = 0;
    DWORD fccHandler = 0;
    const BITMAPINFO* lpbiIn = nullptr;
    BITMAPINFO* lpbiOut = nullptr;
    void* lpBitsOut = nullptr;
    void* lpBitsPrev = nullptr;
    LONG lFrame = 0;
    LONG lKey = 0;
    LONG lDataRate = 0;
    LONG lQ = ICQUALITY_DEFAULT;
    LONG lKeyCount = 0;
    const void* lpState = nullptr;
    LONG cbState = 0;

    // The values of the stored form; hic and the pointers stay null.
    static COMPVARS read(const BYTE* p);
    // The stored form, with 0 in the handle and pointer slots.
    void write(BYTE* p) const;
};

// The arguments of ICM_COMPRESS.
struct ICCOMPRESS
{
    DWORD dwFlags = 0;
    BITMAPINFO* lpbiOutput = nullptr; // biSizeImage receives the compressed size
    void* lpOutput = nullptr;         // room for ICCompressGetSize bytes
    const BITMAPINFO* lpbiInput = nullptr; // biSizeImage: bytes at lpInput
    const void* lpInput = nullptr;
    DWORD* lpckid = nullptr;
    DWORD* lpdwFlags = nullptr; // receives AVIIF_KEYFRAME for a key frame
    LONG lFrameNum = 0;
    DWORD dwFrameSize = 0;
    DWORD dwQuality = 0;
    const BITMAPINFO* lpbiPrev = nullptr;
    const void* lpPrev = nullptr;
};

// One installed compressor, as its driver answers the messages.
class VfwCompressor
{
public:
    virtual ~VfwCompressor() = default;
    // Fills the fields of an information record.
    static void describe(ICINFO& info, DWORD fccHandler, DWORD flags, const std::string& name,
                         const std::string& description, const std::string& driver);
    // A state of one u32 value, and reading it back: false unless 4 bytes with a value <= max.
    static std::vector<BYTE> u32State(DWORD value);
    static bool readU32State(std::span<const BYTE> state, DWORD max, DWORD& value);

    virtual void getInfo(ICINFO& info) const = 0;
    // ICM_GETSTATE: the settings state.
    virtual std::vector<BYTE> getState() const { return {}; }
    // ICM_SETSTATE: false when the bytes are no state of this compressor (nothing changes then).
    virtual bool setState(std::span<const BYTE> state) { return state.empty(); }
    // ICM_COMPRESS_GET_FORMAT: without output the size of the output format, else ICERR_OK after
    // writing it into the first bytes of output (ICERR_BADSIZE when output is too small).
    virtual LRESULT getFormat(const BITMAPINFO& input, BITMAPINFO* output) = 0;
    // ICM_COMPRESS_QUERY: ICERR_OK when the input (and the output, when given) can be handled.
    virtual LRESULT query(const BITMAPINFO& input, const BITMAPINFO* output) = 0;
    // ICM_COMPRESS_GET_SIZE: the largest compressed frame.
    virtual LRESULT getSize(const BITMAPINFO& input, const BITMAPINFO& output) = 0;
    virtual LRESULT begin(const BITMAPINFO& input, const BITMAPINFO& output) = 0;
    virtual LRESULT compress(const ICCOMPRESS& args) = 0;
    virtual LRESULT end() { return ICERR_OK; }
};

using VfwCompressorFactory = std::function<std::unique_ptr<VfwCompressor>()>;

// Installs (or replaces) the compressor of a type and handler. TRUE on success.
BOOL ICInstall(DWORD fccType, DWORD fccHandler, VfwCompressorFactory factory);
// Removes it; open handles keep working. FALSE when it was not installed.
BOOL ICRemove(DWORD fccType, DWORD fccHandler);
// The information of the index-th installed compressor of the type (0, 1, ...); FALSE past the
// last one.
BOOL ICInfo(DWORD fccType, DWORD index, ICINFO* info);

// Opens the compressor of the handler (FourCC case as installed, or the type and handler in any
// case); 0 when none is installed or the mode is not one of ICMODE_COMPRESS / ICMODE_QUERY.
HIC ICOpen(DWORD fccType, DWORD fccHandler, UINT wMode);
LRESULT ICClose(HIC hic);
// Bytes written into info (ICINFO::kSize), 0 for a bad handle or a smaller cb.
LRESULT ICGetInfo(HIC hic, ICINFO* info, DWORD cb);

// The compressor messages. Formats are passed as BITMAPINFO*; ICM_GETSTATE takes (buffer, size)
// and returns the state's size for a null buffer, else ICERR_OK (ICERR_BADSIZE when it does not
// fit); ICM_SETSTATE takes (bytes, size) and returns the size taken, 0 on failure; ICM_COMPRESS
// takes an ICCOMPRESS* and its size; ICM_GETINFO takes (ICINFO*, size).
LRESULT ICSendMessage(HIC hic, UINT msg, DWORD_PTR dw1, DWORD_PTR dw2);

inline LRESULT ICCompressGetFormatSize(HIC hic, const BITMAPINFO* input)
{
    return ICSendMessage(hic, ICM_COMPRESS_GET_FORMAT, DWORD_PTR(input), 0);
}
inline LRESULT ICCompressGetFormat(HIC hic, const BITMAPINFO* input, BITMAPINFO* output)
{
    return ICSendMessage(hic, ICM_COMPRESS_GET_FORMAT, DWORD_PTR(input), DWORD_PTR(output));
}
inline LRESULT ICCompressQuery(HIC hic, const BITMAPINFO* input, const BITMAPINFO* output)
{
    return ICSendMessage(hic, ICM_COMPRESS_QUERY, DWORD_PTR(input), DWORD_PTR(output));
}
inline LRESULT ICCompressGetSize(HIC hic, const BITMAPINFO* input, const BITMAPINFO* output)
{
    return ICSendMessage(hic, ICM_COMPRESS_GET_SIZE, DWORD_PTR(input), DWORD_PTR(output));
}
inline LRESULT ICCompressBegin(HIC hic, const BITMAPINFO* input, const BITMAPINFO* output)
{
    return ICSendMessage(hic, ICM_COMPRESS_BEGIN, DWORD_PTR(input), DWORD_PTR(output));
}
inline LRESULT ICCompressEnd(HIC hic)
{
    return ICSendMessage(hic, ICM_COMPRESS_END, 0, 0);
}
// One frame; the compressed size is left in output->biSizeImage.
LRESULT ICCompress(HIC hic, DWORD dwFlags, BITMAPINFO* lpbiOutput, void* lpData, const BITMAPINFO* lpbiInput,
                   const void* lpBits, DWORD* lpckid, DWORD* lpdwFlags, LONG lFrameNum, DWORD dwFrameSize,
                   DWORD dwQuality, const BITMAPINFO* lpbiPrev, const void* lpPrev);

// ---- the compressor chooser

// One line of the chooser's list.
struct CompressorChoice
{
    DWORD fccHandler = 0;
    std::string name;        // short name
    std::string description; // the text shown
    bool quality = false;    // VIDCF_QUALITY: a quality setting applies
};

// What the chooser asks the user: the list, the preselected handler (0: none) and quality
// (0 ... 10000, or ICQUALITY_DEFAULT). The presenter sets fccHandler and quality to the choice.
struct CompressorChooserRequest
{
    void* parent = nullptr; // the caller's window, as the caller passed it
    std::string title;
    std::vector<CompressorChoice> choices;
    DWORD fccHandler = 0;
    LONG quality = ICQUALITY_DEFAULT;
};

// Shows the chooser; true when the user confirmed a choice.
using CompressorChooserPresenter = std::function<bool(CompressorChooserRequest& request)>;

// The uncompressed choice of the list.
constexpr DWORD kFullFramesHandler = mmioFOURCC('D', 'I', 'B', ' ');
inline const char* const kFullFramesText = "Full Frames (Uncompressed)";

// Replaces the presenter and returns the previous one. Without a presenter (the default, until a
// GUI installs one) nothing is ever chosen.
CompressorChooserPresenter setCompressorChooserPresenter(CompressorChooserPresenter presenter);

// The chooser: lists "Full Frames (Uncompressed)" ('DIB ') and the installed video compressors
// (with ICMF_CHOOSE_ALLCOMPRESSORS all of them, else those that accept input when it is given),
// preselects pc->fccHandler when pc->dwFlags has ICMF_COMPVARS_VALID. On a choice pc gets the
// handler, the quality (ICQUALITY_DEFAULT for a compressor without quality), ICMF_COMPVARS_VALID
// and, for a compressor, an open handle in hic, to which pc->lpState (cbState bytes) was given as
// state when the chosen handler is the preselected one. FALSE when nothing was chosen (pc
// unchanged) or pc->cbSize is not 64.
BOOL ICCompressorChoose(void* hwnd, UINT uiFlags, const BITMAPINFO* pvIn, const void* lpData, COMPVARS* pc,
                        const char* lpszTitle);
// Closes the chooser's compressor and clears the handle and pointers of pc.
void ICCompressorFree(COMPVARS* pc);

} // namespace platform
