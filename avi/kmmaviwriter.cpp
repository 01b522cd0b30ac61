// KmmAviWriter: states, the file, its parts and the frames.

#include "avi/kmmaviwriter.h"

#include "avi/kmmaviexception.h"
#include "avi/kmmavifilejunkchunk.h"
#include "avi/kmmavifilemovilistchunk.h"
#include "avi/kmmavifileoldindexchunk.h"
#include "avi/kmmavifileriffchunk.h"
#include "avi/kmmavifilestandardindexchunk.h"
#include "avi/kmmavifilesuperindexchunk.h"
#include "foundation/files/kubasefilesystem.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kusystem.h"
#include "image/kipimage.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

using namespace platform;

namespace {

// Truncation toward zero into 0 ... UINT32_MAX (NaN gives 0).
uint32_t truncU32(double v)
{
    if (!(v > 0.0))
        return 0;
    if (v >= 4294967295.0)
        return UINT32_MAX;
    return uint32_t(v);
}

// a x b / c rounded to the nearest integer, saturated at UINT32_MAX.
uint32_t mulDiv(uint64_t a, uint64_t b, uint64_t c)
{
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    const unsigned __int128 result = (product + c / 2) / c;
    return result > UINT32_MAX ? UINT32_MAX : uint32_t(result);
}

uint32_t saturatedProduct(uint64_t a, uint64_t b)
{
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return product > UINT32_MAX ? UINT32_MAX : uint32_t(product);
}

[[noreturn]] void failLogged(const char* message)
{
    kuLogE << message << KuLogStream::endLine;
    throw KmmAviException(message);
}

constexpr uint32_t kFlagHasIndex = 0x10; // AVIF_HASINDEX
// Frame bytes after which the written data is handed to the disk.
constexpr uint64_t kWriteBackBytes = 32u << 20;
// Measured timing of recordings too short to measure: 25 frames per second.
constexpr uint32_t kShortScale = 100;
constexpr uint32_t kShortRate = 2500;

} // namespace

KmmAviWriter::KmmAviWriter() : KmmAviWriter(&kuPerformanceCounter, kPartLimit) {}

KmmAviWriter::KmmAviWriter(tCounter counter, uint64_t partLimit)
    : m_counter(counter ? counter : &kuPerformanceCounter), m_partLimit(partLimit)
{
}

KmmAviWriter::~KmmAviWriter()
{
    try {
        close();
    } catch (const std::exception&) {
        kuLogW << "KmmAviWriter::~KmmAviWriter exception ignored" << KuLogStream::endLine;
    }
}

void KmmAviWriter::setFrameRate(uint32_t scale, uint32_t rate)
{
    m_scale = scale;
    m_rate = rate;
}

void KmmAviWriter::createAviSet(const std::string& fileName, uint32_t timingMode)
{
    if (m_state == STATE_GRABBING)
        failLogged("Cannot create avi set while grabbing in progress!");
    // A fixed rate of 0 would divide by zero in the headers.
    if (timingMode == kTimingFixed && (m_scale == 0 || m_rate == 0))
        throw KmmAviException("KmmAviWriter::createAviSet fixed timing needs a scale and a rate above 0");
    if (m_state == STATE_CODEC_ERROR || m_state == STATE_FILE_ERROR)
        discardFailedSet();
    m_fileName = fileName;
    m_timingMode = timingMode;
    m_refusedFrames = 0;
    m_state = STATE_SET_CREATED;
}

void KmmAviWriter::reopenFile(uint32_t hint)
{
    const uint64_t position = m_file.tell();
    if (!m_file.open(m_fileName, KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::OPEN_EXISTING_ONLY, hint))
        throw KmmAviException("KmmAviWriter::reopenFile open failed");
    m_file.seek(int64_t(position), KuBaseFileHandle::SEEK_FROM_BEGINNING);
}

uint64_t KmmAviWriter::addFrame(const KipImage& image)
{
    if (m_state != STATE_SET_CREATED && m_state != STATE_GRABBING) {
        // After a failure the caller was told why; the frames that still come are counted, and
        // the log names the refusal once per set.
        if (m_refusedFrames++ == 0)
            kuLogE << "No avi set created! (createAviSet must be called first) or previous failure occured"
                   << KuLogStream::endLine;
        throw KmmAviException("No avi set created! (createAviSet must be called first)");
    }
    // Every frame is written as the first one defined the recording: no other format, and never
    // fewer bytes than a frame of it takes.
    if ((m_totalFrames && image.getFormat() != m_imageFormat) || !holdsAFrame(image))
        throw KmmAviException("frame format differs from recording format");

    m_state = STATE_GRABBING;
    try {
        if (m_partSize > m_partLimit) {
            reopenFile(KuBaseFileSystem::HINT_RANDOM);
            const bool first = m_currentRiff == m_firstRiff.get();
            if (first)
                m_firstPartFrames = m_partFrames;
            fillHeaderValues();
            closePart();
            // The first part's rewrite carried the headers; a later part's adds to the super index.
            if (!first)
                rewriteHeaders();
            reopenFile(KuBaseFileSystem::HINT_SEQUENTIAL);
        }
    } catch (const KxBase&) {
        m_state = STATE_FILE_ERROR;
        throw;
    }
    if (m_totalFrames == 0) {
        startGrabbing(image.getFormat());
        m_firstFrameCount = m_counter();
    } else if (!m_currentRiff) {
        try {
            startAvixPart();
        } catch (const KxBase&) {
            m_state = STATE_FILE_ERROR;
            throw;
        }
    }

    uint32_t size;
    uint32_t flags = AVIIF_KEYFRAME;
    KuDataBuffer<unsigned char> content;
    const KuDataBuffer<unsigned char>& rows = frameRows(image);
    if (m_codec == kCodecUncompressed) {
        size = m_outputFormat.sizeImage();
        content = rows.getRange(0, size);
    } else {
        size = compressFrame(rows, flags);
        content = m_frameBuffer.getRange(0, size);
    }
    try {
        const uint64_t header = m_movi->addChunk(m_frameChunkId, m_file, content);
        ++m_partFrames;
        ++m_totalFrames;
        m_largestFrame = std::max(m_largestFrame, size);
        m_recordingTime =
            double(m_counter() - m_firstFrameCount) * 1000.0 / double(kuPerformanceFrequency());
        m_idx1->addEntry(m_frameChunkId, flags, header, size);
        m_ix00->addEntry(header + 8, size, (flags & AVIIF_KEYFRAME) != 0);
    } catch (const KxBase&) {
        m_state = STATE_FILE_ERROR;
        throw;
    }
    // chunk header 8, 'idx1' entry 16, 'ix00' entry 8
    m_partSize += uint64_t(size) + 32;
    m_fileSize += uint64_t(size) + 32;
    // Dirty pages are handed to the disk as they accumulate, so that neither the system's dirty
    // limit nor the wait at close meets a pile of them at once.
    m_unsyncedBytes += size;
    if (m_unsyncedBytes >= kWriteBackBytes) {
        m_file.startWriteBack();
        m_unsyncedBytes = 0;
    }
    return m_fileSize >> 10;
}

const KuDataBuffer<unsigned char>& KmmAviWriter::frameRows(const KipImage& image)
{
    const KuDataBuffer<unsigned char>& data = image.getDataBuffer();
    const uint32_t pitch = image.getPitch();
    if (m_rowStride == 0 || pitch == m_rowStride)
        return data;
    // Rows of another pitch (a padded camera line, or none where a DIB pads): copied row by row
    // into the recording's own buffer, the padding of each row zero.
    const uint32_t rows = m_imageFormat.getHeight();
    const uint32_t line = uint32_t(m_imageFormat.getLineBytes());
    const uint32_t size = m_rowStride * rows;
    if (m_packedFrame.getLength() != size || m_packedFrame.getDataspaceRefCount() > 1)
        m_packedFrame = KuDataBuffer<unsigned char>(size, static_cast<unsigned char>(0));
    const unsigned char* from = data.getConstPtr();
    unsigned char* to = m_packedFrame.getPtr();
    for (uint32_t y = 0; y < rows; ++y)
        std::memcpy(to + uint64_t(y) * m_rowStride, from + uint64_t(y) * pitch, line);
    return m_packedFrame;
}

void KmmAviWriter::startGrabbing(const KipImageFormat& format)
{
    if (m_codec == 0)
        failLogged("Cannot start grabbing: No video codec selected!");
    m_imageFormat = format;
    m_rowStride = rowStrideOf(format);
    m_inputFormat = buildInputFormat(format);
    openCompressor();
    if (m_codec == kCodecUncompressed) {
        m_outputFormat = m_inputFormat;
        m_outputFormatSize = uint32_t(m_inputFormat.size());
        m_maxFrameSize = m_inputFormat.sizeImage();
        m_frameChunkId = kmmFourCC("00db");
    } else {
        negotiateOutputFormat();
    }
    m_fileSize = 0;
    m_partSize = 0;
    m_unsyncedBytes = 0;
    m_largestFrame = 0;
    m_totalFrames = 0;
    m_partFrames = 0;
    m_firstPartFrames = 0;
    m_recordingTime = 0.0;

    errno = 0;
    if (!m_file.open(m_fileName, KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                     KuBaseFileSystem::HINT_SEQUENTIAL)) {
        const int reason = errno;
        m_state = STATE_FILE_ERROR;
        const std::string message = "Cannot create file \"" + m_fileName +
                                    "\": " + (reason ? std::strerror(reason) : "the file system refused it");
        failLogged(message.c_str());
    }
    try {
        buildFirstPart();
    } catch (const KxBase&) {
        m_state = STATE_FILE_ERROR;
        throw;
    }
}

void KmmAviWriter::buildFirstPart()
{
    m_avih.fill(0);
    m_strh.fill(0);
    m_dmlh.fill(0);
    // Real values from the start: a recording cut off before close names its stream's handler,
    // format and a provisional rate.
    fillHeaderValues();

    m_firstRiff = std::make_unique<KmmAviFileRiffChunk>(kmmFourCC("AVI "), 0);
    auto* hdrl = m_hdrl = m_firstRiff->addChild(KmmAviFileChunk::createList(kmmFourCC("hdrl")));
    hdrl->addChild(std::make_unique<KmmAviFileChunk>(kmmFourCC("avih")))->setData(m_avih.data(), 56, false);
    auto* strl = hdrl->addChild(KmmAviFileChunk::createList(kmmFourCC("strl")));
    strl->addChild(std::make_unique<KmmAviFileChunk>(kmmFourCC("strh")))->setData(m_strh.data(), 56, false);
    // The maker's codec keeps the 1024 bytes after its format in the stream format.
    const uint32_t strfSize = m_codec == kCodecZelm ? uint32_t(m_outputFormat.size()) : m_outputFormatSize;
    strl->addChild(std::make_unique<KmmAviFileChunk>(kmmFourCC("strf")))
        ->setData(m_outputFormat.data(), strfSize, false);
    m_indx = strl->addChild(std::make_unique<KmmAviFileSuperIndexChunk>(m_frameChunkId));
    auto* odml = hdrl->addChild(KmmAviFileChunk::createList(kmmFourCC("odml")));
    odml->addChild(std::make_unique<KmmAviFileChunk>(kmmFourCC("dmlh")))->setData(m_dmlh.data(), 248, false);
    m_junk = m_firstRiff->addChild(std::make_unique<KmmAviFileJUNKChunk>());
    m_movi = m_firstRiff->addChild(std::make_unique<KmmAviFileMoviListChunk>());
    m_currentRiff = m_firstRiff.get();
    m_firstRiff->write(m_file);
    attachIndexes(0);
}

void KmmAviWriter::attachIndexes(uint64_t partStart)
{
    m_idx1 = m_currentRiff->addChild(std::make_unique<KmmAviFileOldIndexChunk>(m_movi->getFilePos() + 8));
    m_ix00 = m_movi->addChild(std::make_unique<KmmAviFileStandardIndexChunk>(m_frameChunkId, partStart));
    m_partSize = uint64_t(m_currentRiff->getTotalSize()) + m_idx1->layout(0) + m_ix00->layout(0);
    m_fileSize += m_partSize;
}

void KmmAviWriter::startAvixPart()
{
    const uint64_t start = m_file.getLength();
    m_laterRiff = std::make_unique<KmmAviFileRiffChunk>(kmmFourCC("AVIX"), start);
    m_movi = m_laterRiff->addChild(std::make_unique<KmmAviFileMoviListChunk>());
    m_currentRiff = m_laterRiff.get();
    m_laterRiff->write(m_file);
    attachIndexes(start);
}

void KmmAviWriter::closePart()
{
    if (!m_currentRiff)
        return;
    // The part's indexes and sizes, rewritten in place. The frame loop does not wait for the disk
    // here: the data was handed to the disk as it was written, and close waits for all of it.
    if (m_file.isOpen()) {
        m_currentRiff->layout(m_currentRiff->getFilePos());
        m_currentRiff->writeAll(m_file);
    }
    if (m_ix00)
        m_ix00->addToSuperIndex(*m_indx);
    if (m_currentRiff == m_firstRiff.get())
        m_firstPartFrames = m_partFrames;
    else
        m_laterRiff.reset();
    m_currentRiff = nullptr;
    m_movi = nullptr;
    m_idx1 = nullptr;
    m_ix00 = nullptr;
    m_partFrames = 0;
    m_partSize = 0;
}

void KmmAviWriter::fillHeaderValues()
{
    const uint32_t imageSize = m_inputFormat.sizeImage();
    uint32_t microSecPerFrame;
    uint32_t maxBytesPerSec;
    if (m_timingMode == kTimingFixed) {
        microSecPerFrame = mulDiv(m_scale, 1000000, m_rate);
        maxBytesPerSec = mulDiv(imageSize, m_rate, m_scale);
    } else if (m_totalFrames < 2 || !(m_recordingTime >= 1.0)) {
        // Too short to measure a rate: 25 frames per second.
        m_scale = kShortScale;
        m_rate = kShortRate;
        microSecPerFrame = 1000000 * kShortScale / kShortRate;
        maxBytesPerSec = saturatedProduct(kShortRate / kShortScale + 1, imageSize);
    } else {
        // The time from the first to the last frame spans one interval fewer than the frames.
        const uint32_t intervals = m_totalFrames - 1;
        const double framesPerSecond = intervals / (m_recordingTime * 0.001);
        m_scale = 100;
        // A rate of 0 (under one frame per 100 s) would leave the stream without a frame rate.
        m_rate = std::max<uint32_t>(truncU32(framesPerSecond * 100), 1);
        microSecPerFrame = truncU32(m_recordingTime * 1000 / intervals);
        maxBytesPerSec = saturatedProduct(truncU32(framesPerSecond + 1), imageSize);
    }
    const BITMAPINFOHEADER out = m_outputFormat.header();
    kmmavi::putU32(m_strh.data(), kmmFourCC("vids"));
    kmmavi::putU32(m_strh.data() + 4, m_codec);
    kmmavi::putU32(m_strh.data() + 20, m_scale);
    kmmavi::putU32(m_strh.data() + 24, m_rate);
    // Before the first frame, the largest a frame can be.
    const uint32_t suggestedBuffer = m_largestFrame ? m_largestFrame : m_maxFrameSize;
    kmmavi::putU32(m_strh.data() + 32, m_totalFrames);
    kmmavi::putU32(m_strh.data() + 36, suggestedBuffer);
    kmmavi::putU32(m_dmlh.data(), m_totalFrames);
    kmmavi::putU32(m_avih.data(), microSecPerFrame);
    kmmavi::putU32(m_avih.data() + 4, maxBytesPerSec);
    kmmavi::putU32(m_avih.data() + 12, kFlagHasIndex);
    kmmavi::putU32(m_avih.data() + 16, m_firstPartFrames);
    kmmavi::putU32(m_avih.data() + 24, 1);
    kmmavi::putU32(m_avih.data() + 28, suggestedBuffer);
    kmmavi::putU32(m_avih.data() + 32, uint32_t(out.biWidth));
    kmmavi::putU32(m_avih.data() + 36, uint32_t(out.biHeight));
}

void KmmAviWriter::rewriteHeaders()
{
    // The super index grew by one entry, which the JUNK after the headers makes room for: the
    // first 'movi' list stays where it is.
    const uint64_t position = m_file.tell();
    m_firstRiff->layout(0);
    m_file.seek(int64_t(m_hdrl->getFilePos() - m_hdrl->getLeadingPad()), KuBaseFileHandle::SEEK_FROM_BEGINNING);
    m_hdrl->writeAll(m_file);
    m_junk->writeAll(m_file);
    m_file.seek(int64_t(position), KuBaseFileHandle::SEEK_FROM_BEGINNING);
}

void KmmAviWriter::finish()
{
    if (m_state == STATE_GRABBING) {
        // Grabbing without a file: the first frame found no codec; there is nothing to finish.
        if (m_file.isOpen()) {
            try {
                reopenFile(KuBaseFileSystem::HINT_RANDOM);
                closePart();
                fillHeaderValues();
                m_firstRiff->write(m_file);
            } catch (const KxBase&) {
                m_state = STATE_FILE_ERROR;
                throw;
            }
        }
    } else if (m_state == STATE_FILE_ERROR) {
        // A write failed (a full disk, a file-size limit). The frames written before it stay
        // readable when the headers, rewritten in place, can name them; the indexes behind the last
        // frame may not fit any more. The failure is reported again, once the file is let go.
        std::exception_ptr failure;
        if (m_file.isOpen() && m_currentRiff && m_totalFrames) {
            if (m_currentRiff == m_firstRiff.get())
                m_firstPartFrames = m_partFrames;
            fillHeaderValues();
            try {
                reopenFile(KuBaseFileSystem::HINT_RANDOM);
                m_currentRiff->write(m_file);
                if (m_currentRiff != m_firstRiff.get())
                    m_firstRiff->write(m_file);
            } catch (const KxBase&) {
                failure = std::current_exception();
            }
        }
        m_file.close();
        closePart();
        if (failure) {
            releaseFile();
            std::rethrow_exception(failure);
        }
    }
    releaseFile();
}

void KmmAviWriter::releaseFile()
{
    m_file.close();
    m_currentRiff = nullptr;
    m_movi = nullptr;
    m_idx1 = nullptr;
    m_ix00 = nullptr;
    m_indx = nullptr;
    m_hdrl = nullptr;
    m_junk = nullptr;
    m_laterRiff.reset();
    m_firstRiff.reset();
    m_avih.fill(0);
    m_strh.fill(0);
    m_dmlh.fill(0);
    m_partFrames = 0;
    m_firstPartFrames = 0;
    m_partSize = 0;
}

void KmmAviWriter::cleanup()
{
    releaseFile();
    m_inputFormat = BITMAPINFO();
    m_outputFormat = BITMAPINFO();
    m_outputFormatSize = 0;
    m_frameBuffer = KuDataBuffer<unsigned char>();
    m_packedFrame = KuDataBuffer<unsigned char>();
    m_rowStride = 0;
    m_maxFrameSize = 0;
    closeCompressor(m_compressor);
    m_scale = 0;
    m_rate = 0;
    m_fileSize = 0;
    m_totalFrames = 0;
    m_largestFrame = 0;
    m_state = STATE_IDLE;
    m_fileName.clear();
}

void KmmAviWriter::discardFailedSet()
{
    // Scale and rate were given for the new set.
    const uint32_t scale = m_scale;
    const uint32_t rate = m_rate;
    cleanup();
    m_scale = scale;
    m_rate = rate;
}

void KmmAviWriter::close()
{
    std::string failure;
    bool failed = false;
    try {
        if (m_state != STATE_IDLE && m_state != STATE_SET_CREATED) {
            try {
                finish();
            } catch (const KxBase& e) {
                failure = e.what();
                failed = true;
                try {
                    finish(); // in the state the first pass left, now 4
                } catch (const KxBase&) {
                    // the first failure is the one reported
                }
            }
        }
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    if (failed)
        throw KmmAviException(failure);
}
