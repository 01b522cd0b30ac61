#include "usb/kusbfx2firmware.h"

#include "foundation/log/kulogstream.h"
#include "foundation/records/kulz77rle.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwmc24lcxx.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/kxhwdeviceerror.h"
#include "hardware/kxhwmemfilesystemerror.h"
#include "usb/kusbfx2.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace kusbfx2 {

const std::array<uint8_t, kStartStubLength> kStartStub = {
    0x75, 0x9B, 0xAD, 0x75, 0x9A, 0xDE, 0xC2, 0xAF, 0x75, 0xD8, 0x40, 0xC2,
    0x86, 0xE4, 0x90, 0xE6, 0x68, 0xF0, 0x74, 0x87, 0xF5, 0xD0, 0xF5, 0x81,
    0xF5, 0xAF, 0xE5, 0x9C, 0x78, 0x05, 0xA6, 0x9C, 0x08, 0xD5, 0xE0, 0xFA,
    0xC0, 0xE0, 0xC0, 0xE0, 0xF5, 0x9E, 0xF5, 0x9D, 0x8F, 0x00, 0xD3, 0x33,
    0xD8, 0xFD, 0xF5, 0x28, 0x33, 0x14, 0xF5, 0x29, 0x74, 0x09, 0xC3, 0x9F,
    0xF5, 0x2A, 0x74, 0x08, 0x9D, 0xF5, 0x2B, 0x7C, 0x80, 0x02, 0xDE, 0xAD,
};

const std::array<uint8_t, kDecompressorLength> kDecompressor = {
    0x8E, 0x02, 0x8D, 0x01, 0xF1, 0xFC, 0xFE, 0xEA, 0xA9, 0x2B, 0xF1, 0xFC,
    0xF5, 0x9F, 0xE4, 0xFA, 0x8D, 0x01, 0xF1, 0xFC, 0xB5, 0x06, 0xF1, 0xF1,
    0xD9, 0xFB, 0x13, 0x70, 0x35, 0xF1, 0xEE, 0x13, 0x50, 0x3B, 0xF1, 0xEE,
    0x13, 0x50, 0xD9, 0x0A, 0xF1, 0xD9, 0xFB, 0x95, 0x28, 0x40, 0x09, 0xEB,
    0xA9, 0x2A, 0xF1, 0xEF, 0xFB, 0xF1, 0xD9, 0xFA, 0xF1, 0xD9, 0xF9, 0x24,
    0x08, 0xF8, 0xE6, 0xB9, 0x20, 0x00, 0x40, 0x05, 0xE9, 0x79, 0x03, 0xF1,
    0xEF, 0x0B, 0xF5, 0x9F, 0xDB, 0xFC, 0xDA, 0xFA, 0x80, 0xBC, 0xF1, 0xD9,
    0xB5, 0x29, 0x01, 0x22, 0x14, 0xA9, 0x08, 0xF1, 0xFC, 0xFA, 0x79, 0x08,
    0xF1, 0xEF, 0x25, 0x9E, 0xF5, 0x82, 0xE5, 0x9D, 0xB3, 0x9A, 0xF5, 0x83,
    0x0B, 0xE0, 0xA3, 0xF5, 0x9F, 0xDB, 0xFA, 0x80, 0x99, 0x09, 0xEC, 0xC3,
    0x33, 0x70, 0x03, 0xE5, 0x9C, 0x33, 0xFC, 0x50, 0x05, 0x09, 0xE9, 0xB5,
    0x07, 0xF0, 0x74, 0x01, 0x80, 0x0D, 0x09, 0xF8, 0xEC, 0xC3, 0x33, 0x70,
    0x03, 0xE5, 0x9C, 0x33, 0xFC, 0xE8, 0x33, 0x19, 0xB9, 0x00, 0xF0, 0x22,
};

} // namespace kusbfx2

namespace {

using namespace kusbfx2;

// Header bytes of "FW" in front of its data: EEPROM offset of the first firmware record.
constexpr uint32_t kFirstRecordOffset = 23;
// Piece size of EEPROM reads and writes while progress is reported.
constexpr uint32_t kProgressPiece = 128;

uint16_t bigEndian16(const KuDataBuffer<unsigned char>& b, uint32_t offset)
{
    return uint16_t(b[offset] << 8 | b[offset + 1]);
}

KuMemChunk bytesAt(uint32_t address, std::initializer_list<unsigned char> bytes)
{
    return KuMemChunk(KuDataBuffer<unsigned char>(uint32_t(bytes.size()), std::data(bytes)), address);
}

KuMemChunk tableChunk(const uint8_t* bytes, uint32_t length, uint32_t address)
{
    return KuMemChunk(KuDataBuffer<unsigned char>(length, bytes), address);
}

// The writes of a firmware rewrite, each checked by reading it back. A refused write is left to
// the read-back to find; a read that fails is an I/O error of its own (the camera unplugged, say),
// which the rewrite reports as it is instead of as a failed verify.
class CheckedWriter
{
public:
    explicit CheckedWriter(KhwMC24LCxx& eeprom) : m_eeprom(eeprom) {}

    // Writes the pieces and waits.
    void writeOnce(const KuMemChunkList& pieces)
    {
        try {
            KhwMemFileSystem::checkEveryMember(m_eeprom.writeChunks(pieces));
        } catch (const KxIoError&) {
        }
    }
    // The memory holds the piece: read back, same length and bytes. A failed read is no match.
    bool holds(const KuMemChunk& piece)
    {
        try {
            const KuMemChunk back = m_eeprom.readChunk(piece.getAddress(), piece.getLength());
            return back.getLength() == piece.getLength() && !(back != piece);
        } catch (const KxIoError&) {
            if (!m_readFailure)
                m_readFailure = std::current_exception();
            return false;
        }
    }
    // A piece written once is read back; one that does not match is written once more and read
    // back again.
    bool verifiedOrWrittenAgain(const KuMemChunk& piece)
    {
        if (holds(piece))
            return true;
        KuMemChunkList again;
        again.append(piece);
        writeOnce(again);
        return holds(piece);
    }
    bool writeVerified(const KuMemChunk& piece)
    {
        KuMemChunkList one;
        one.append(piece);
        writeOnce(one);
        return verifiedOrWrittenAgain(piece);
    }
    // Writes the original bytes back, each piece verified as the rewrite's pieces are. Byte 0 is
    // made 0x00 first, so that no cut leaves the boot marker over a mix of the two images, and
    // gets its original value last; false when a piece could not be restored (byte 0 then stays
    // 0x00).
    bool restore(const KuMemChunkList& original)
    {
        if (!writeVerified(bytesAt(0, {0x00})))
            return false;
        KuMemChunk marker;
        for (const KuMemChunk& piece : original) {
            if (piece.getAddress() != 0) {
                if (!writeVerified(piece))
                    return false;
                continue;
            }
            marker = piece.getRange(0, 1);
            if (piece.getLength() > 1 && !writeVerified(piece.getRange(1, piece.getLength() - 1)))
                return false;
        }
        return marker.getLength() == 0 || writeVerified(marker);
    }
    // The first read that failed, raised; nothing when every read answered.
    void raiseReadFailure() const
    {
        if (m_readFailure)
            std::rethrow_exception(m_readFailure);
    }

private:
    KhwMC24LCxx& m_eeprom;
    std::exception_ptr m_readFailure;
};

} // namespace

KuMemChunkList disassembleEepromImage(const KuDataBuffer<unsigned char>& image,
                                      std::array<uint8_t, kBootHeaderLength>* header)
{
    KuMemChunkList chunks;
    if (image.getLength() < kBootHeaderLength || image[0] != kBootImageMarker)
        return chunks;
    if (header)
        for (uint32_t i = 0; i < kBootHeaderLength; ++i)
            (*header)[i] = image[i];
    // operator[] and getRange throw the buffer's bounds error past the image's end, so offset
    // never passes it
    uint32_t offset = kBootHeaderLength;
    for (;;) {
        const uint16_t length = bigEndian16(image, offset);
        const uint16_t address = bigEndian16(image, offset + 2);
        if (length == kEndRecordLength && address == kEndRecordAddress)
            break;
        chunks.append(KuMemChunk(image.getRange(offset + 4, length), address));
        offset += 4 + uint32_t(length);
    }
    return chunks;
}

void writeFirmwareImage(KhwMemFileSystem& fileSystem, const KuMemChunkList& chunks)
{
    KuMemChunkList records(chunks);
    records.normalize(kMaxRecordLength, true);
    const uint32_t size = records.getTotalLength() + 4 * uint32_t(records.size()) + 5;
    KuDataBuffer<unsigned char> image(size);
    unsigned char* out = image.getPtr();
    for (const KuMemChunk& r : records) {
        const uint32_t length = r.getLength();
        const uint32_t address = r.getAddress();
        *out++ = static_cast<unsigned char>(length >> 8);
        *out++ = static_cast<unsigned char>(length);
        *out++ = static_cast<unsigned char>(address >> 8);
        *out++ = static_cast<unsigned char>(address);
        std::memcpy(out, r.getConstPtr(), length);
        out += length;
    }
    const unsigned char end[5] = {kEndRecordLength >> 8, kEndRecordLength & 0xFF, kEndRecordAddress >> 8,
                                  kEndRecordAddress & 0xFF, 0x00};
    std::memcpy(out, end, sizeof end);

    KhwMemFile fw = fileSystem.openFile("FW", KhwMemFileSystem::OPEN_EXISTING | KhwMemFileSystem::CREATE);
    if (!fw.get())
        throw KxHwMemFileSystemError("writeFirmwareImage cannot open FW");
    fw->setData(KuMemChunk(image, 0));
    fw->makeFixed(kFirmwareFileOffset);

    // The loader ignores the EEPROM while byte 0 is not 0xC2; it becomes 0xC2 once the image has
    // been verified. Bytes 8 to 11 make the file header the first load record.
    const uint32_t headerSize = fw->getHeaderSize();
    KuMemChunkList raw;
    raw.append(bytesAt(0, {0x00}));
    raw.append(bytesAt(8, {static_cast<unsigned char>(headerSize >> 8), static_cast<unsigned char>(headerSize), 0x00,
                           0x00}));
    fileSystem.addToWriteCache(raw);
}

bool KusbFX2::isFirmwareCompressed(const KuDataBuffer<unsigned char>& image)
{
    if (image.getLength() == 0 || image[0] != kBootImageMarker)
        return false;
    uint64_t offset = kBootHeaderLength;
    uint32_t length = 0;
    for (int record = 0; record < 2; ++record) {
        if (offset + 4 > image.getLength())
            return false;
        length = bigEndian16(image, uint32_t(offset));
        offset += 4 + uint64_t(length);
    }
    return length <= kStartStubLength;
}

KuMemChunkList KusbFX2::compressFirmware(const KuMemChunkList& chunks, bool largeCodeMemory)
{
    // The loader applies the records in order, so a later record's bytes replace an earlier
    // one's (the "FW" file header, loaded at 0, is overwritten by the firmware).
    KuMemChunkList merged;
    merged.insertAll(chunks);
    merged.normalize(0, true);
    if (merged.size() > 1) {
        kuLogW << "KusbFX2::compressFirmware multi-chunk firmwares not supported" << KuLogStream::endLine;
        return chunks;
    }
    const uint32_t limit = decompressorAddress(largeCodeMemory);
    const KuMemChunk firmware = merged.empty() ? KuMemChunk() : merged.front();
    if (uint64_t(firmware.getAddress()) + firmware.getLength() > limit) {
        kuLogW << "KusbFX2::compressFirmware uncompressed firmware would overwrite decompressor"
               << KuLogStream::endLine;
        return chunks;
    }
    uint32_t minStart = 0;
    const KuDataBuffer<unsigned char> compressed =
        firmware.getLength() ? KuLz77Rle::compress(firmware, &minStart) : KuDataBuffer<unsigned char>();
    const uint32_t size = compressed.getLength();
    if (firmware.getLength() == 0 || double(size + 228) / double(firmware.getLength()) > 0.95) {
        kuLogI << "KusbFX2::compressFirmware gain is <5% => compression skipped" << KuLogStream::endLine;
        return chunks;
    }
    if (size > limit || limit - size < minStart) {
        kuLogW << "KusbFX2::compressFirmware not enough decompression overhead" << KuLogStream::endLine;
        return chunks;
    }
    const uint32_t gap = limit - size;
    const uint32_t entry = limit + kDecompressorEntry;
    KuMemChunk stub = tableChunk(kStartStub.data(), kStartStubLength, 0);
    stub[2] = static_cast<unsigned char>(gap);
    stub[5] = static_cast<unsigned char>(gap >> 8);
    stub[70] = static_cast<unsigned char>(entry >> 8);
    stub[71] = static_cast<unsigned char>(entry);

    KuMemChunkList layout;
    layout.append(stub);
    layout.append(KuMemChunk(compressed, gap));
    layout.append(tableChunk(kDecompressor.data(), kDecompressorLength, limit));
    layout.sortByAddress();
    if (layout.hasOverlaps()) {
        kuLogW << "KusbFX2::compressFirmware memory layout failed" << KuLogStream::endLine;
        return chunks;
    }
    return layout;
}

bool KusbFX2::compressNVMemFirmware(tProgressCallback callback, void* user)
{
    if (!m_bootEeprom->hasChannel())
        throw KxHwDeviceError("KusbFX2::compressNVMemFirmware eeprom not mounted", getDeviceKey());
    if (m_firmwareCompressedProperty.getValue()) {
        kuLogW << "KusbFX2::compressNVMemFirmware firmware is already compressed" << KuLogStream::endLine;
        return false;
    }
    const KhwMemFile fw = m_memFileSystem->getFile("FW");
    const uint32_t n = (fw.get() ? fw->getSize() : 0) + kFirstRecordOffset;
    KuDataBuffer<unsigned char> image;
    if (!callback) {
        image = m_bootEeprom->readChunk(0, n);
    } else {
        image = KuDataBuffer<unsigned char>(n);
        for (uint32_t done = 0; done < n;) {
            const uint32_t piece = std::min(kProgressPiece, n - done);
            image.copyFrom(done, m_bootEeprom->readChunk(done, piece));
            done += piece;
            callback(user, float(double(done) / n * 29.0));
        }
    }

    const KuMemChunkList chunks = disassembleEepromImage(image);
    if (chunks.empty()) {
        kuLogW << "KusbFX2::compressNVMemFirmware disassembleEepromImage failed" << KuLogStream::endLine;
        return false;
    }
    const KuMemChunkList compressed = compressFirmware(chunks, m_chipRevision == 1);
    if (compressed.getTotalLength() >= chunks.getTotalLength()) {
        kuLogW << "KusbFX2::compressNVMemFirmware firmware can not be shrinked" << KuLogStream::endLine;
        return false;
    }

    writeFirmwareImage(*m_memFileSystem, compressed);
    KuMemChunkList changed = m_memFileSystem->commitChanges();
    changed.normalize(callback ? kProgressPiece : 0, true);
    // Until the memory is read again, the file system's table describes the image being written.
    const auto readAgain = [this]() {
        try {
            m_fileSystemFormatted = m_memFileSystem->rescan();
            refreshMemoryProperties();
        } catch (const std::exception& e) {
            kuLogE << "KusbFX2::compressNVMemFirmware rescan failed: " << e.what() << KuLogStream::endLine;
        }
    };
    // The bytes the rewrite replaces, read before anything is written: while the camera is
    // attached, a rewrite that cannot be verified is undone with them.
    KuMemChunkList original;
    try {
        for (const KuMemChunk& piece : changed)
            original.append(m_bootEeprom->readChunk(piece.getAddress(), piece.getLength()));
    } catch (const KxIoError&) {
        // nothing written yet
        readAgain();
        throw;
    }

    // Byte 0 = 0x00 goes first, alone and verified: until the marker is written again the
    // controller ignores the memory, so a cut at any later point leaves the old image, the new one
    // or the bare controller, never the marker over a mix. Every other piece gets the same chances
    // whether progress is reported or not: written once (all at once without a callback), read
    // back, and written and read back once more if it failed. The marker goes last, once every
    // piece holds.
    CheckedWriter writer(*m_bootEeprom);
    KuMemChunkList pieces;
    for (const KuMemChunk& piece : changed) {
        if (piece.getAddress() != 0)
            pieces.append(piece);
        else if (piece.getLength() > 1)
            pieces.append(piece.getRange(1, piece.getLength() - 1));
    }
    bool written = writer.writeVerified(bytesAt(0, {0x00}));
    if (written && !callback) {
        writer.writeOnce(pieces);
        for (const KuMemChunk& piece : pieces)
            if (!writer.verifiedOrWrittenAgain(piece)) {
                written = false;
                break;
            }
    } else if (written) {
        const uint32_t total = changed.getTotalLength();
        uint32_t done = 0;
        for (const KuMemChunk& piece : changed) {
            if (piece.getAddress() != 0 || piece.getLength() > 1) {
                const KuMemChunk rest = piece.getAddress() != 0 ? piece : piece.getRange(1, piece.getLength() - 1);
                if (!writer.writeVerified(rest)) {
                    written = false;
                    break;
                }
            }
            done += piece.getLength();
            callback(user, float(30.0 + (total ? double(done) / total : 1.0) * 69.0));
        }
    }
    if (!written || !writer.writeVerified(bytesAt(0, {kBootImageMarker}))) {
        kuLogW << "KusbFX2::compressNVMemFirmware verify failed, writing the original image back"
               << KuLogStream::endLine;
        if (!writer.restore(original))
            kuLogE << "KusbFX2::compressNVMemFirmware original image could not be restored" << KuLogStream::endLine;
        readAgain();
        // A read that failed is not a wrong byte: the camera went away or stopped answering.
        writer.raiseReadFailure();
        throw KxHwDeviceError("KusbFX2::compressNVMemFirmware verify failed", getDeviceKey());
    }

    if (callback)
        callback(user, 100.0f);
    m_firmwareCompressedProperty.setValue(true);
    m_fileSystemFormatted = true;
    refreshMemoryProperties();
    return true;
}
