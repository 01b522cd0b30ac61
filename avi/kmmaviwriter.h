#pragma once
// Records a sequence of images into an AVI file (RIFF 'AVI ' with OpenDML indexes) through a Video
// for Windows compressor, or uncompressed ('DIB ').
//
// Use: setCodec (or the chooser, selectCodecDialog), filterSupportedFormats for the formats the
// codec takes, setCameraConfiguration for the maker's codec 'zelm', createAviSet, addFrame per
// image, close. The compressor is opened and the file created at the first frame; frames are
// appended to the end of the file and indexed in memory; past kPartLimit projected bytes the file
// continues in a further RIFF 'AVIX' part; each part is rewritten in place when it closes, and the
// first part's headers once more at the end. Every failure is a KmmAviException.
//
// A recording cut off at any moment (a killed program, a lost machine) stays readable: the main
// and stream headers carry their real values (handler, format, a provisional rate) from the first
// write on and are brought up to date whenever a part closes, so a reader without the indexes
// walks the 'movi' lists and finds every frame that reached the disk.
//
// States: 0 idle, 1 set created, 2 grabbing, 3 codec error, 4 file error. In 3 and 4 addFrame is
// refused until a new set is created; close always returns to 0.
//
// The file is written without the write-through open mode (a sync per write): the written data is
// handed to the storage device every few dozen megabytes without waiting for it, and close waits
// until all of it is there, which is also where a full disk shows at the latest. A part boundary
// rewrites the part's indexes and the headers in place and does not wait for the disk, so the frame
// loop goes on. Used from one thread.

#include "avi/kmmavifilechunk.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kufile.h"
#include "image/kipimageformat.h"
#include "platform/vfw/vfw.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class KipImage;
class KmmAviFileRiffChunk;
class KmmAviFileMoviListChunk;
class KmmAviFileOldIndexChunk;
class KmmAviFileStandardIndexChunk;
class KmmAviFileSuperIndexChunk;

class KmmAviWriter
{
public:
    enum eState : uint32_t
    {
        STATE_IDLE = 0,
        STATE_SET_CREATED = 1,
        STATE_GRABBING = 2,
        STATE_CODEC_ERROR = 3,
        STATE_FILE_ERROR = 4,
    };
    static constexpr uint32_t kCodecUncompressed = kmmFourCC("DIB ");
    static constexpr uint32_t kCodecZelm = kmmFourCC("zelm");
    // Timing mode of createAviSet: the scale and rate of setFrameRate. Any other value measures
    // the rate from the recording.
    static constexpr uint32_t kTimingFixed = 1;
    // A part closes once its projected size passes this many bytes.
    static constexpr uint64_t kPartLimit = 1000000000;

    // The clock of the recording time: a counter of kuPerformanceFrequency() ticks per second.
    using tCounter = int64_t (*)();

    KmmAviWriter();
    // With another clock and part limit (tests).
    KmmAviWriter(tCounter counter, uint64_t partLimit);
    KmmAviWriter(const KmmAviWriter&) = delete;
    KmmAviWriter& operator=(const KmmAviWriter&) = delete;
    // Runs close; its failure is logged and dropped.
    virtual ~KmmAviWriter();

    // The compressor chooser titled "Select Codec". codec: the preselected codec in, the chosen
    // one out; block: the settings block in and out (with useBlock the 64-byte COMPVARS record
    // and the codec state, else the state alone); parent: the caller's window for the chooser.
    // True when the user chose; codec and block are unchanged otherwise.
    static bool selectCodecDialog(uint32_t& codec, KuDataBuffer<unsigned char>& block, void* parent, bool useBlock);

    // The codec ('DIB ', a compressor handler, 0 for none) and its settings block (hasSettings:
    // the block starts with the 64-byte record). Refused while grabbing.
    void setCodec(uint32_t codec, const KuDataBuffer<unsigned char>& block, bool hasSettings);
    uint32_t getCodec() const { return m_codec; }

    // The formats the codec takes, in the given order: for 'DIB' and the compressors the plain
    // formats of a DIB (ARGB, BGR24, RGB565, GRAY8 with the vertical mirror toggled, YUYV), for
    // 'zelm' all of them unchanged. Empty when the compressor cannot be opened (logged).
    std::vector<KipImageFormat> filterSupportedFormats(const std::vector<KipImageFormat>& formats);

    // The camera configuration and the size reduction (width, height) the image converter
    // applies, both carried in the input format of the maker's codec. Allowed in every state.
    void setCameraConfiguration(const KuDataBuffer<unsigned char>& configuration,
                                const std::pair<int32_t, int32_t>& sizeReduction);

    // The stream's scale and rate (frames per second = rate / scale) for timing mode 1; cleared by
    // close.
    void setFrameRate(uint32_t scale, uint32_t rate);

    // Starts a set: the file name and the timing mode (kTimingFixed needs setFrameRate with both
    // values above 0). No file is created yet. Refused while grabbing; what a failed set left
    // (file, compressor) is discarded without being written.
    void createAviSet(const std::string& fileName, uint32_t timingMode);

    // Writes one image as a frame; returns the projected file size in units of 1024 bytes. Every
    // frame must have the first frame's format and at least the input format's biSizeImage bytes
    // of data.
    uint64_t addFrame(const KipImage& image);

    // Finishes the file (indexes and header values) and returns to idle; the cleanup runs in every
    // case, then the first failure is thrown.
    void close();

    // Milliseconds from the first frame to the latest one.
    double getRecordingTime() const { return m_recordingTime; }
    const std::string& getFileName() const { return m_fileName; }
    uint32_t getState() const { return m_state; }
    // Frames refused since the set was created (outside states 1 and 2, after a failure).
    uint32_t getRefusedFrames() const { return m_refusedFrames; }

    // Opens the codec's compressor (none for 'DIB '), reads its information and gives it the codec
    // state. Failures: state 3 and KmmAviException.
    void openCompressor();
    // Opens the file again by name (existing file, for writing) with the access hint, at the
    // position it stood at.
    void reopenFile(uint32_t hint);

private:
    struct tCompressor
    {
        platform::HIC hic = 0;
        platform::ICINFO info;
    };

    // codec side (kmmaviwritercodec.cpp)
    void openCompressorInto(tCompressor& compressor) const;
    static void closeCompressor(tCompressor& compressor);
    platform::BITMAPINFO buildInputFormat(const KipImageFormat& format) const;
    void negotiateOutputFormat();
    // The compressed frame's size; the content is in m_frameBuffer.
    uint32_t compressFrame(const KuDataBuffer<unsigned char>& data, uint32_t& flags);

    // file side (kmmaviwriter.cpp)
    void startGrabbing(const KipImageFormat& format);
    void buildFirstPart();
    void attachIndexes(uint64_t partStart);
    void startAvixPart();
    void closePart();
    void finish();
    void fillHeaderValues();
    // Rewrites the first part's header lists in place (the file position is kept).
    void rewriteHeaders();
    // The image's rows at the recording's row stride: the image's own buffer when it has that
    // pitch, else a copy in m_packedFrame.
    const KuDataBuffer<unsigned char>& frameRows(const KipImage& image);
    void releaseFile();
    void cleanup();
    void discardFailedSet();
    uint32_t requiredFrameBytes(const KipImageFormat& format) const;
    // Bytes per row of a frame as the codec takes it (0: the format has no fixed rows).
    uint32_t rowStrideOf(const KipImageFormat& format) const;
    // Whether the image's buffer holds every row of a frame of its format at its pitch.
    bool holdsAFrame(const KipImage& image) const;

    uint32_t m_codec = 0;
    KuFile m_file;
    std::string m_fileName;

    std::unique_ptr<KmmAviFileRiffChunk> m_firstRiff;
    std::unique_ptr<KmmAviFileRiffChunk> m_laterRiff; // the current part when it is not the first
    KmmAviFileRiffChunk* m_currentRiff = nullptr;
    KmmAviFileChunk* m_hdrl = nullptr;
    KmmAviFileChunk* m_junk = nullptr;
    KmmAviFileSuperIndexChunk* m_indx = nullptr;
    KmmAviFileStandardIndexChunk* m_ix00 = nullptr;
    KmmAviFileMoviListChunk* m_movi = nullptr;
    KmmAviFileOldIndexChunk* m_idx1 = nullptr;

    std::array<unsigned char, 56> m_avih{};
    std::array<unsigned char, 56> m_strh{};
    std::array<unsigned char, 248> m_dmlh{};

    KipImageFormat m_imageFormat; // of the first frame
    platform::BITMAPINFO m_inputFormat;
    platform::BITMAPINFO m_outputFormat; // as the compressor declared it, plus 1024 zero bytes
    uint32_t m_outputFormatSize = 0;     // the declared size
    tCompressor m_compressor;

    uint64_t m_fileSize = 0; // projected
    uint64_t m_partSize = 0; // projected, of the current part
    uint64_t m_unsyncedBytes = 0; // frame bytes written since the last hand-over to the disk
    uint32_t m_largestFrame = 0;
    uint32_t m_totalFrames = 0;
    uint32_t m_partFrames = 0;
    uint32_t m_firstPartFrames = 0;
    uint32_t m_maxFrameSize = 0;
    KuDataBuffer<unsigned char> m_frameBuffer; // compressed frames
    uint32_t m_rowStride = 0;                  // bytes per row in a frame as written
    KuDataBuffer<unsigned char> m_packedFrame; // rows of a padded image at m_rowStride

    tCounter m_counter;
    uint64_t m_partLimit;
    int64_t m_firstFrameCount = 0;
    double m_recordingTime = 0.0;

    uint32_t m_timingMode = 0;
    uint32_t m_scale = 0;
    uint32_t m_rate = 0;
    uint32_t m_state = STATE_IDLE;
    uint32_t m_refusedFrames = 0;
    uint32_t m_frameChunkId = kmmFourCC("00db");

    KuDataBuffer<unsigned char> m_cameraConfiguration;
    std::pair<int32_t, int32_t> m_sizeReduction{0, 0};
    std::vector<unsigned char> m_codecState;
    platform::COMPVARS m_settings;
};
