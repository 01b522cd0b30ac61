// KmmAviWriter: codec choice, the compressor and the bitmap formats it is given and gives back.

#include "avi/kmmaviwriter.h"

#include "avi/kmmaviexception.h"
#include "foundation/log/kulogstream.h"
#include "image/kipimage.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace platform;

namespace {

// Compressor type passed to ICOpen: video compressors.
constexpr DWORD kTypeVideo = mmioFOURCC('V', 'I', 'D', 'C');
// Bytes written ahead of the camera configuration in the 'zelm' input format: three 32-bit words
// holding the color format, the modifier and the length word.
constexpr size_t kZelmExtension = 12;
// Room given to the compressor after the format it declares (the maker's codec's 'strf' carries
// it; it stays zero unless the compressor writes there).
constexpr size_t kFormatSlack = 1024;
// Modifier bits of formats no DIB can hold.
constexpr uint32_t kUnsupportedModifiers = 0x533E0;

// True only for the five color formats a DIB can hold, and only when the modifier has none of the
// kUnsupportedModifiers bits set; any other color format is refused whatever its modifier.
bool isPlainDibFormat(const KipImageFormat& format)
{
    switch (format.getColorFormat()) {
    case kip::ARGB_4X8_DWORD:
    case kip::YUYV_4X8_BYTE:
    case kip::BGR_3X8_BYTE:
    case kip::RGB_565_WORD:
    case kip::GRAY_8_BYTE: return (format.getModifier() & kUnsupportedModifiers) == 0;
    default: return false;
    }
}

// Logs the message at error level, then throws it, so callers need no separate log line before
// failing.
[[noreturn]] void failLogged(const char* message)
{
    kuLogE << message << KuLogStream::endLine;
    throw KmmAviException(message);
}

} // namespace

bool KmmAviWriter::selectCodecDialog(uint32_t& codec, KuDataBuffer<unsigned char>& block, void* parent,
                                     bool useBlock)
{
    // bytes and length come from this copy; block itself is assigned only at the end, and only
    // when the user chose a codec.
    const KuDataBuffer<unsigned char> copy(block);
    const unsigned char* bytes = copy.getConstPtr();
    const size_t length = copy.getLength();
    COMPVARS cv; // lQ = ICQUALITY_DEFAULT
    std::vector<unsigned char> state;
    // With useBlock, the block is a COMPVARS record followed by the codec state; a block shorter
    // than the record is taken as state alone, as it is without useBlock.
    if (useBlock && length >= COMPVARS::kSize) {
        cv = COMPVARS::read(bytes); // no handle or pointer from the stored record
        state.assign(bytes + COMPVARS::kSize, bytes + length);
    } else if (length) {
        state.assign(bytes, bytes + length);
    }
    // The state belongs to the codec the record names (none named: the given one).
    if (cv.fccHandler == 0 || cv.fccHandler == codec) {
        cv.lpState = state.empty() ? nullptr : state.data();
        cv.cbState = LONG(state.size());
    } else {
        cv.cbState = 0;
    }
    cv.cbSize = LONG(COMPVARS::kSize);
    cv.dwFlags = ICMF_COMPVARS_VALID;
    // Preselects the given codec in the chooser, whatever handler the stored record named.
    cv.fccHandler = codec;
    const bool chosen =
        ICCompressorChoose(parent, ICMF_CHOOSE_ALLCOMPRESSORS, nullptr, nullptr, &cv, "Select Codec") != 0;

    std::vector<unsigned char> newState;
    bool dropRecord = false;
    if (chosen) {
        codec = cv.fccHandler;
        if (cv.hic) {
            // First call asks for the state's size; the second fills a buffer of that size. A
            // failed fill leaves no state rather than partial bytes.
            const LRESULT size = ICSendMessage(cv.hic, ICM_GETSTATE, 0, 0);
            if (size > 0) {
                newState.resize(size_t(size));
                if (ICSendMessage(cv.hic, ICM_GETSTATE, DWORD_PTR(newState.data()), DWORD_PTR(size)) != ICERR_OK)
                    newState.clear();
            }
        }
        ICINFO info;
        // For a compressor without quality support, the quality goes back to the default; if it
        // also has no state, the record is dropped and the block comes back empty.
        if (ICGetInfo(cv.hic, &info, ICINFO::kSize) && !(info.dwFlags & VIDCF_QUALITY)) {
            cv.lQ = ICQUALITY_DEFAULT;
            dropRecord = newState.empty();
        }
    }
    ICCompressorFree(&cv);
    if (!chosen)
        return false;

    std::vector<unsigned char> result;
    // cbState is set to the new state's length and lpState cleared, so the stored record carries
    // no pointer. The state bytes follow the record.
    if (useBlock && !dropRecord) {
        cv.lpState = nullptr;
        cv.cbState = LONG(newState.size());
        result.resize(COMPVARS::kSize);
        cv.write(result.data());
    }
    result.insert(result.end(), newState.begin(), newState.end());
    block = KuDataBuffer<unsigned char>(uint32_t(result.size()), result.data());
    return true;
}

void KmmAviWriter::setCodec(uint32_t codec, const KuDataBuffer<unsigned char>& block, bool hasSettings)
{
    if (m_state == STATE_GRABBING)
        failLogged("Cannot select codec while grabbing frames!");
    m_codec = codec;
    // Cleared first, so no record from an earlier call survives a block that carries none.
    m_settings = COMPVARS();
    const unsigned char* bytes = block.getConstPtr();
    const size_t length = block.getLength();
    // A block shorter than the record is taken as state alone, even when hasSettings is set.
    if (hasSettings && length >= COMPVARS::kSize) {
        m_settings = COMPVARS::read(bytes); // handle and pointer slots are not taken over
        m_settings.dwFlags = ICMF_COMPVARS_VALID;
        m_codecState.assign(bytes + COMPVARS::kSize, bytes + length);
    } else {
        m_codecState.assign(bytes, bytes + length);
    }
}

void KmmAviWriter::openCompressorInto(tCompressor& compressor) const
{
    // Ends and closes any compressor already held, so a repeated open does not keep the old
    // handle.
    closeCompressor(compressor);
    if (m_codec == kCodecUncompressed)
        return;
    // For every codec other than 'DIB ', including 'zelm' and 0, a compressor is opened by its
    // handler.
    compressor.hic = ICOpen(kTypeVideo, m_codec, ICMODE_COMPRESS);
    if (!compressor.hic)
        throw KmmAviException("KmmAviWriter::openCompressor failed to open codec");
    if (ICGetInfo(compressor.hic, &compressor.info, ICINFO::kSize) == 0) {
        closeCompressor(compressor);
        throw KmmAviException("KmmAviWriter::openCompressor failed to retrieve codec info");
    }
    // ICM_SETSTATE returning 0 counts as failure. The compressor is closed before throwing, so a
    // failed open never leaves a handle behind.
    if (!m_codecState.empty() &&
        ICSendMessage(compressor.hic, ICM_SETSTATE, DWORD_PTR(m_codecState.data()), DWORD_PTR(m_codecState.size())) ==
            0) {
        closeCompressor(compressor);
        throw KmmAviException("KmmAviWriter::openCompressor failed to set state");
    }
}

void KmmAviWriter::openCompressor()
{
    try {
        // Only the thrown failures of the open set state 3; the exception still reaches the
        // caller.
        openCompressorInto(m_compressor);
    } catch (const KmmAviException&) {
        m_state = STATE_CODEC_ERROR;
        throw;
    }
}

void KmmAviWriter::closeCompressor(tCompressor& compressor)
{
    if (compressor.hic) {
        ICSendMessage(compressor.hic, ICM_COMPRESS_END, 0, 0);
        ICClose(compressor.hic);
    }
    // Resetting to a default tCompressor zeroes hic, so a second close does nothing.
    compressor = tCompressor();
}

std::vector<KipImageFormat> KmmAviWriter::filterSupportedFormats(const std::vector<KipImageFormat>& formats)
{
    std::vector<KipImageFormat> result;
    // Its own compressor: a recording that runs keeps the one it writes with.
    tCompressor compressor;
    try {
        // Failure here leaves the recording's state at 2 while grabbing and otherwise sets 3. It
        // returns an empty list instead of throwing.
        openCompressorInto(compressor);
    } catch (const KmmAviException& e) {
        if (m_state != STATE_GRABBING)
            m_state = STATE_CODEC_ERROR;
        kuLogW << "KmmAviWriter::filterSupportedFormats: " << e.what() << KuLogStream::endLine;
        return result;
    }
    for (const KipImageFormat& format : formats) {
        KipImageFormat copy = format;
        // The vertical mirror bit is toggled on every format except YUYV, and on none for 'zelm'.
        // The toggled copy is what is tested and returned.
        if (m_codec != kCodecZelm && copy.getColorFormat() != kip::YUYV_4X8_BYTE)
            copy.setModifier(copy.getModifier() ^ kip::VERTICAL_MIRRORED);
        const bool supported = isPlainDibFormat(copy);
        bool keep;
        // 'DIB ' keeps the plain formats and 'zelm' keeps everything. Any other codec keeps a
        // plain format only when its compressor both proposes an output format for it and accepts
        // the pair.
        if (m_codec == kCodecUncompressed) {
            keep = supported;
        } else if (m_codec == kCodecZelm) {
            keep = true;
        } else {
            keep = false;
            if (supported) {
                const BITMAPINFO input = buildInputFormat(copy);
                const LRESULT size = ICCompressGetFormatSize(compressor.hic, &input);
                if (size > 0) {
                    // The output buffer gets kFormatSlack extra bytes past the size the compressor
                    // declared.
                    BITMAPINFO output(size_t(size) + kFormatSlack);
                    keep = ICCompressGetFormat(compressor.hic, &input, &output) == ICERR_OK &&
                           ICCompressQuery(compressor.hic, &input, &output) == ICERR_OK;
                }
            }
        }
        if (keep)
            result.push_back(copy);
    }
    closeCompressor(compressor);
    return result;
}

void KmmAviWriter::setCameraConfiguration(const KuDataBuffer<unsigned char>& configuration,
                                          const std::pair<int32_t, int32_t>& sizeReduction)
{
    m_cameraConfiguration = configuration;
    m_sizeReduction = sizeReduction;
}

uint32_t KmmAviWriter::rowStrideOf(const KipImageFormat& format) const
{
    // A run-length encoded image has no rows of fixed length.
    if (format.getModifier() & kip::RUN_LENGTH_ENCODED)
        return 0;
    // 'zelm' takes rows without padding (line bytes); every other codec takes them at the format's
    // pitch.
    const uint64_t stride = m_codec == kCodecZelm ? format.getLineBytes() : format.getPitch();
    return uint32_t(std::min<uint64_t>(stride, UINT32_MAX));
}

bool KmmAviWriter::holdsAFrame(const KipImage& image) const
{
    const KipImageFormat& format = image.getFormat();
    const uint64_t length = image.getDataBuffer().getLength();
    const uint32_t stride = rowStrideOf(format);
    // Run-length images, images already at the codec's stride and zero-height images need only the
    // whole-frame byte count.
    if (stride == 0 || image.getPitch() == stride || format.getHeight() == 0)
        return length >= requiredFrameBytes(format);
    // Rows at another pitch are taken one by one: each must be there whole.
    const uint64_t line = format.getLineBytes();
    return image.getPitch() >= line && length >= uint64_t(image.getPitch()) * uint64_t(format.getHeight() - 1) + line;
}

uint32_t KmmAviWriter::requiredFrameBytes(const KipImageFormat& format) const
{
    // 'zelm' needs the format's image size; other codecs need pitch times height. Both are clamped
    // to 32 bits, like the stride.
    const uint64_t bytes = m_codec == kCodecZelm ? format.getImageSize() : format.getPitch() * format.getHeight();
    return uint32_t(std::min<uint64_t>(bytes, UINT32_MAX));
}

BITMAPINFO KmmAviWriter::buildInputFormat(const KipImageFormat& format) const
{
    std::vector<BYTE> extra;
    BITMAPINFOHEADER h;
    h.biWidth = LONG(format.getWidth());
    h.biHeight = LONG(format.getHeight());
    h.biPlanes = 1;
    // Bits per pixel from bytes per pixel, e.g. 3 for BGR24 gives 24.
    h.biBitCount = WORD(8 * format.getBytesPerPixel());
    h.biSizeImage = requiredFrameBytes(format);
    if (m_codec == kCodecZelm) {
        const uint32_t length = m_cameraConfiguration.getLength();
        extra.resize(kZelmExtension + length);
        vfwbytes::putU32(extra.data(), format.getColorFormat());
        vfwbytes::putU32(extra.data() + 4, format.getModifier());
        // The low bits carry the configuration length and the top byte 0x80 plus the low three
        // bits of the width reduction. For example, length 100 and reduction 2 give 0x82000064.
        vfwbytes::putU32(extra.data() + 8, length + ((0x80u + (uint32_t(m_sizeReduction.first) & 7)) << 24));
        if (length)
            std::memcpy(extra.data() + kZelmExtension, m_cameraConfiguration.getConstPtr(), length);
        h.biCompression = BI_RGB;
    } else {
        switch (format.getColorFormat()) {
        case kip::RGB_565_WORD:
            h.biCompression = BI_BITFIELDS;
            extra.resize(12);
            // Red, green and blue bit masks of 5-6-5 pixels, placed after the header as
            // BI_BITFIELDS requires.
            vfwbytes::putU32(extra.data(), 0xF800);
            vfwbytes::putU32(extra.data() + 4, 0x07E0);
            vfwbytes::putU32(extra.data() + 8, 0x001F);
            break;
        case kip::YUYV_4X8_BYTE: h.biCompression = mmioFOURCC('Y', 'U', 'Y', '2'); break;
        case kip::GRAY_8_BYTE:
            h.biCompression = BI_RGB;
            // A 256-entry gray ramp: entry i has blue, green and red all equal to i, and its
            // fourth byte stays zero from resize.
            extra.resize(256 * 4);
            for (uint32_t i = 0; i < 256; ++i) {
                extra[4 * i] = BYTE(i);
                extra[4 * i + 1] = BYTE(i);
                extra[4 * i + 2] = BYTE(i);
            }
            break;
        default: h.biCompression = BI_RGB; break;
        }
    }
    // Only for 'zelm' does biSize count the extension. For other codecs the masks or palette
    // follow a header-sized biSize, as a color table.
    h.biSize = m_codec == kCodecZelm ? DWORD(BITMAPINFOHEADER::kSize + extra.size()) : DWORD(BITMAPINFOHEADER::kSize);
    BITMAPINFO info(BITMAPINFOHEADER::kSize + extra.size());
    info.setHeader(h);
    std::copy(extra.begin(), extra.end(), info.data() + BITMAPINFOHEADER::kSize);
    return info;
}

void KmmAviWriter::negotiateOutputFormat()
{
    const HIC hic = m_compressor.hic;
    bool ok = false;
    const LRESULT size = ICCompressGetFormatSize(hic, &m_inputFormat);
    // The size must hold at least a header and leave room to add kFormatSlack without passing 32
    // bits.
    if (size >= LRESULT(BITMAPINFOHEADER::kSize) && size <= LRESULT(UINT32_MAX - kFormatSlack)) {
        m_outputFormatSize = uint32_t(size);
        m_outputFormat = BITMAPINFO(size_t(size) + kFormatSlack);
        if (ICCompressGetFormat(hic, &m_inputFormat, &m_outputFormat) == ICERR_OK &&
            ICCompressQuery(hic, &m_inputFormat, &m_outputFormat) == ICERR_OK) {
            const LRESULT max = ICCompressGetSize(hic, &m_inputFormat, &m_outputFormat);
            if (max > 0 && max <= LRESULT(UINT32_MAX)) {
                m_maxFrameSize = uint32_t(max);
                m_frameBuffer = KuDataBuffer<unsigned char>(m_maxFrameSize);
                // The frame buffer is sized to the compressor's declared maximum before
                // compression begins. compressFrame refuses any frame larger than that maximum.
                ok = ICCompressBegin(hic, &m_inputFormat, &m_outputFormat) == ICERR_OK;
            }
        }
    }
    if (ok && m_codec == kCodecZelm) {
        // The output carries the input's extension; its size must differ from the input's by the
        // reduction it names, or it is taken as the input's with no reduction.
        if (m_outputFormatSize < BITMAPINFOHEADER::kSize + kZelmExtension) {
            ok = false;
        } else {
            BYTE* word = m_outputFormat.data() + BITMAPINFOHEADER::kSize + 8;
            // The reduction the compressor reports sits in the same top-byte bits that
            // buildInputFormat wrote.
            const uint32_t reduction = (vfwbytes::getU32(word) >> 24) & 7;
            const BITMAPINFOHEADER in = m_inputFormat.header();
            BITMAPINFOHEADER out = m_outputFormat.header();
            const int64_t dw = std::abs(int64_t(in.biWidth) - out.biWidth);
            const int64_t dh = std::abs(std::abs(int64_t(in.biHeight)) - std::abs(int64_t(out.biHeight)));
            // For example, input 640x480 with reduction 2 and output 638x478 keeps the output. An
            // output of 640x480 fails the check and gets the input's size and height sign, with
            // the reduction bits cleared.
            if (dw != reduction || dh != reduction) {
                out.biWidth = in.biWidth;
                out.biHeight = LONG(std::abs(int64_t(in.biHeight)));
                m_outputFormat.setHeader(out);
                vfwbytes::putU32(word, vfwbytes::getU32(word) & ~(7u << 24));
            }
        }
    }
    if (!ok) {
        m_state = STATE_CODEC_ERROR;
        closeCompressor(m_compressor);
        failLogged("Codec does not support input bitmap format!");
    }
    // Frames are tagged '00dc' when the compressor declares VIDCF_COMPRESSFRAMES, otherwise
    // '00db'.
    m_frameChunkId = (m_compressor.info.dwFlags & VIDCF_COMPRESSFRAMES) ? kmmFourCC("00dc") : kmmFourCC("00db");
}

uint32_t KmmAviWriter::compressFrame(const KuDataBuffer<unsigned char>& data, uint32_t& flags)
{
    // Both formats' biSizeImage are saved and restored around the call, so each frame starts from
    // the negotiated values.
    const DWORD inputSize = m_inputFormat.sizeImage();
    const DWORD outputSize = m_outputFormat.sizeImage();
    m_inputFormat.setSizeImage(data.getLength());
    DWORD ckid = 0;
    DWORD frameFlags = AVIIF_KEYFRAME;
    // Default quality is passed to ICCompress as 0.
    const LONG quality = m_settings.lQ == ICQUALITY_DEFAULT ? 0 : m_settings.lQ;
    // Only the first frame of the recording is forced to be a key frame. frameFlags starts as a
    // key frame and the compressor may change it.
    const LRESULT rc = ICCompress(m_compressor.hic, m_totalFrames == 0 ? ICCOMPRESS_KEYFRAME : 0, &m_outputFormat,
                                  m_frameBuffer.getPtr(), &m_inputFormat, data.getConstPtr(), &ckid, &frameFlags,
                                  LONG(m_totalFrames), 0, DWORD(quality), nullptr, nullptr);
    // The compressor reports the compressed frame's size in the output format's biSizeImage, read
    // here before it is restored.
    const DWORD size = m_outputFormat.sizeImage();
    m_inputFormat.setSizeImage(inputSize);
    m_outputFormat.setSizeImage(outputSize);
    if (rc != ICERR_OK) {
        const std::string message = "ICCompress returned an error: " + std::to_string(rc);
        failLogged(message.c_str());
    }
    // The size is checked against the buffer's length after compressing, and an oversized frame
    // fails the call.
    if (size > m_maxFrameSize)
        failLogged("KmmAviWriter::addFrame the codec's frame is larger than its maximum");
    flags = frameFlags;
    return size;
}
