// The camera server's files through KethCameraFileSystem, mounted under the camera's device name.
#include "ethernet/kethcamera.h"
#include "ethernet/kethcamerafilesystem.h"
#include "ethernet/tests/ethcamerafixture.h"
#include "foundation/log/tests/levellogcapture.h"
#include "foundation/files/kufile.h"
#include "foundation/files/kuvirtualfilesystem.h"

#include <gtest/gtest.h>

using namespace KethCamProtocol;
using ethtest::messageOf;
using sim::EthCameraServer;

namespace {

// Drops the device details that start at ", device: <", so tests can compare only the error text.
std::string errorOf(const std::function<void()>& action)
{
    const std::string message = messageOf(action);
    return message.substr(0, message.find(", device: <"));
}

// Fills byte i with i modulo 256, so any byte read from data.bin equals its offset. Tests check
// read positions this way, for example 90 at offset 90.
std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = uint8_t(i);
    return data;
}

KuDataBuffer<unsigned char> bufferOf(const std::string& text)
{
    // The length is taken as uint32_t, and no terminating zero is added.
    return KuDataBuffer<unsigned char>(uint32_t(text.size()), reinterpret_cast<const unsigned char*>(text.data()));
}

std::string textOf(const KuDataBuffer<unsigned char>& data)
{
    return std::string(reinterpret_cast<const char*>(data.getConstPtr()), data.getLength());
}

class Files : public ::testing::Test, public ethtest::CameraFixture
{
protected:
    // The 100-byte data.bin is put on the server before open(false), so it is there from the first
    // request. A failed ASSERT here stops the test before its body runs.
    void SetUp() override
    {
        server.putFile("data.bin", counting(100));
        open(false);
        fs = camera->getFileSystem();
        ASSERT_TRUE(fs);
    }
    // Fails rather than creating the file when data.bin is missing.
    std::unique_ptr<KuBaseFileHandle> openData(uint32_t access = KuBaseFileSystem::ACCESS_READ_WRITE)
    {
        return fs->openFile("data.bin", access, KuBaseFileSystem::OPEN_EXISTING_ONLY, 0);
    }
    // An awaited request behind everything sent so far, so the server has handled it all.
    void sync() { fs->getBytesFree(""); }

    // Set by SetUp from the camera; it stays null if getFileSystem gave nothing.
    KethCameraFileSystem* fs = nullptr;
};

} // namespace

TEST_F(Files, SeekBeyondTheEndExtendsTheFile)
{
    auto file = openData();
    ASSERT_TRUE(file);
    // Seeking 10 past the end of the 100-byte file gives 100 + 10 = 110 and leaves the handle at
    // eof.
    EXPECT_EQ(file->seek(10, KuBaseFileHandle::SEEK_FROM_END), 110u);
    EXPECT_TRUE(file->eof());
    sync();
    const auto sets = received(CMD_FILE_SET_LENGTH);
    ASSERT_EQ(sets.size(), 1u);
    // The words at offsets 4 and 8 of the set-length request are both the new length, 110, and the
    // server's file grows to match.
    EXPECT_EQ(readU32(sets[0].payload.data() + 4), 110u);
    EXPECT_EQ(readU32(sets[0].payload.data() + 8), 110u);
    std::vector<uint8_t> data;
    ASSERT_TRUE(server.getFile("data.bin", data));
    EXPECT_EQ(data.size(), 110u);

    file->seek(100, KuBaseFileHandle::SEEK_FROM_BEGINNING);
    // From 100, an offset of -200 stops at 0 rather than going negative.
    EXPECT_EQ(file->seek(-200, KuBaseFileHandle::SEEK_FROM_CURRENT), 0u);
    EXPECT_FALSE(file->eof());
    EXPECT_EQ(file->seek(50, 7), 0u); // unknown origin: unchanged
    sync();
    // Neither the clamped seek nor the unknown origin sent another set-length request.
    EXPECT_EQ(received(CMD_FILE_SET_LENGTH).size(), 1u);
}

TEST_F(Files, PositionsBeyondTheWireRangeAreRefusedBeforeSending)
{
    auto file = openData();
    // 2^32 does not fit the 32-bit position on the wire, so it is refused before anything is sent,
    // and the position stays 0.
    const std::string message = messageOf([&] { file->seek(int64_t(1) << 32, KuBaseFileHandle::SEEK_FROM_BEGINNING); });
    EXPECT_EQ(message, "KethCameraFileHandle::seek position beyond 4 GiB");
    EXPECT_EQ(file->tell(), 0u);
    sync();
    EXPECT_TRUE(received(CMD_FILE_SET_LENGTH).empty());
    // An offset that would overflow does not wrap to a small position.
    file->seek(50, KuBaseFileHandle::SEEK_FROM_BEGINNING);
    // 50 + INT64_MAX would overflow; it is refused the same way, and the position stays 50.
    EXPECT_EQ(messageOf([&] { file->seek(INT64_MAX, KuBaseFileHandle::SEEK_FROM_CURRENT); }),
              "KethCameraFileHandle::seek position beyond 4 GiB");
    EXPECT_EQ(file->tell(), 50u);
}

TEST_F(Files, ReadsAdvanceByWhatCameBack)
{
    auto file = openData();
    // A zero-byte read returns at once; sync then shows no read request went out.
    EXPECT_EQ(file->read(0).getLength(), 0u);
    sync();
    EXPECT_TRUE(received(CMD_FILE_READ).empty());
    file->seek(90, KuBaseFileHandle::SEEK_FROM_BEGINNING);
    // Only 10 of the 50 bytes asked for exist from offset 90. The position advances by the 10 that
    // came back, to 100, which is eof.
    const KuDataBuffer<unsigned char> tail = file->read(50);
    ASSERT_EQ(tail.getLength(), 10u);
    EXPECT_EQ(tail[0], 90);
    EXPECT_EQ(file->tell(), 100u);
    EXPECT_TRUE(file->eof());
}

TEST_F(Files, OverlongAnswersAreCutToTheRequest)
{
    // The server adds 5 extra bytes to each read answer and 9 to each write count.
    EthCameraServer::ModelFaults faults;
    faults.readExtra = 5;
    faults.writeCountExtra = 9;
    server.setModelFaults(faults);
    auto file = openData();
    EXPECT_EQ(file->read(20).getLength(), 20u);
    EXPECT_EQ(file->tell(), 20u);
    EXPECT_EQ(file->write(bufferOf("abc")), 3u);
    EXPECT_EQ(file->tell(), 23u);
    const KuDataBuffer<unsigned char> next = file->read(10);
    ASSERT_EQ(next.getLength(), 10u);
    // The next read starting at byte 23 shows that the position moved by 20 + 3, not by the
    // server's inflated numbers.
    EXPECT_EQ(next[0], 23);
    EXPECT_EQ(file->tell(), 33u);
}

TEST_F(Files, ShortAnswersAreRefused)
{
    EthCameraServer::ModelFaults faults;
    // Set only after the first open, so that open succeeds; every later answer is cut by one byte.
    faults.answerCut = 1;
    auto file = openData();
    server.setModelFaults(faults);
    EXPECT_EQ(errorOf([&] { openData(); }), "KethCameraFileSystem::openFile unknown reply format");
    EXPECT_EQ(errorOf([&] { fs->getBytesFree(""); }), "KethCameraFileSystem::getBytesFree unknown reply format");
    EXPECT_EQ(errorOf([&] { file->write(bufferOf("x")); }), "KethCameraFileHandle::write unknown reply format");
    // The refused write does not move the position.
    EXPECT_EQ(file->tell(), 0u);
}

TEST_F(Files, DirectoryListingTakesWholeEntriesWithSafeNames)
{
    server.putFile("cfg/a.ini", counting(3));
    server.putFile("cfg/sub/b.ini", counting(4));
    EthCameraServer::ModelFaults faults;
    // Listing keeps only whole 72-byte entries and ignores the 6 trailing bytes.
    faults.directoryTail = 6; // 2 x 72 + 6 = 150 bytes
    server.setModelFaults(faults);
    std::vector<KuDirEntry> entries;
    ASSERT_TRUE(fs->listDirectory(entries, "cfg", "cam/cfg"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].getName(), "a.ini");
    EXPECT_EQ(entries[0].getSize(), 3u);
    EXPECT_TRUE(entries[0].isFile());
    // The path is the third argument joined with the entry name.
    EXPECT_EQ(entries[0].getPath(), "cam/cfg/a.ini");
    EXPECT_EQ(entries[1].getName(), "sub");
    EXPECT_TRUE(entries[1].isDirectory());

    faults.directoryTail = 0;
    // Names with a slash or backslash, "..", an empty name and a 64-character name are all
    // skipped. Only "ok" joins a.ini and sub, which makes 3 entries.
    faults.extraDirectoryNames = {"a/b", "..", "", "x\\y", std::string(64, 'n'), "ok"};
    server.setModelFaults(faults);
    LevelLogCapture log;
    entries.clear();
    ASSERT_TRUE(fs->listDirectory(entries, "cfg", "cfg"));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].getName(), "ok");
    EXPECT_EQ(log.levelOf("KethCameraFileSystem::listDirectory ignoring entry \"a/b\""), KULOG_WARNING);
    EXPECT_EQ(log.levelOf("KethCameraFileSystem::listDirectory ignoring entry \"..\""), KULOG_WARNING);
    EXPECT_EQ(log.levelOf("KethCameraFileSystem::listDirectory ignoring entry \"x\\y\""), KULOG_WARNING);
    // Only the start of the 64-character name is matched, and its log level is not checked.
    EXPECT_FALSE(log.find("ignoring entry \"nnnn").empty());

    // A missing directory gives false rather than an exception.
    EXPECT_FALSE(fs->listDirectory(entries, "missing", "missing"));
}

TEST_F(Files, LenientRequestsAnswerFalseForCodeThree)
{
    // A second makeDirectory, a missing parent and removing a missing file each return false. An
    // absent file opens as null.
    EXPECT_TRUE(fs->makeDirectory("logs"));
    EXPECT_FALSE(fs->makeDirectory("logs"));
    EXPECT_FALSE(fs->makeDirectory("no/such/parent"));
    EXPECT_FALSE(fs->remove("nothing"));
    EXPECT_TRUE(fs->remove("logs"));
    EXPECT_EQ(fs->openFile("absent", KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY, 0), nullptr);
    // This free-space value needs more than 32 bits, and it comes back whole.
    EXPECT_EQ(fs->getBytesFree(""), 0x123456789ull);
    auto file = openData();
    file->seek(40, KuBaseFileHandle::SEEK_FROM_BEGINNING);
    // Truncating at position 40 cuts the server's file to 40 bytes.
    EXPECT_TRUE(file->truncate());
    std::vector<uint8_t> data;
    ASSERT_TRUE(server.getFile("data.bin", data));
    EXPECT_EQ(data.size(), 40u);
}

TEST_F(Files, HandlesCloseAndFailOnceTheCameraIsGone)
{
    auto kept = openData();
    {
        auto closed = openData();
        // Leaving the scope destroys the handle, which drops the count and closes the file on the
        // server.
        EXPECT_EQ(fs->getOpenHandleCount(), 2u);
    }
    EXPECT_EQ(fs->getOpenHandleCount(), 1u);
    sync();
    EXPECT_EQ(server.getOpenFileCount(), 1u);
    kept->seek(5, KuBaseFileHandle::SEEK_FROM_BEGINNING);
    // After the camera is gone, every call that needs the server throws "device removed";
    // truncate's message names setEof. tell and eof still answer from the handle's own state.
    camera.reset();
    EXPECT_EQ(messageOf([&] { kept->read(1); }), "KethCameraFileHandle::read device removed");
    EXPECT_EQ(messageOf([&] { kept->write(bufferOf("x")); }), "KethCameraFileHandle::write device removed");
    EXPECT_EQ(messageOf([&] { kept->seek(0, 0); }), "KethCameraFileHandle::seek device removed");
    EXPECT_EQ(messageOf([&] { kept->truncate(); }), "KethCameraFileHandle::setEof device removed");
    EXPECT_EQ(kept->tell(), 5u);
    EXPECT_FALSE(kept->eof());
}

TEST_F(Files, KuFileOnTheMountReadsBackItsWrites)
{
    // The file path starts with the camera's device name, which is its mount point in the virtual
    // file system.
    const std::string path = camera->getDeviceName() + "/notes/today.txt";
    ASSERT_TRUE(fs->makeDirectory("notes"));
    {
        KuFile file(path, KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE, 0);
        ASSERT_TRUE(file.isOpen());
        // Destroying this KuFile at the end of the scope closes it before the read opens the same
        // path.
        EXPECT_EQ(file.write(bufferOf("hello camera")), 12u);
    }
    KuFile file(path, KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY, 0);
    ASSERT_TRUE(file.isOpen());
    EXPECT_EQ(textOf(file.read(100)), "hello camera");
    std::vector<uint8_t> data;
    ASSERT_TRUE(server.getFile("notes/today.txt", data));
    EXPECT_EQ(data.size(), 12u);
}

TEST(FileMount, MountNameStaysOneComponent)
{
    // Each product name holds a path separator. The device name built from it must not contain
    // one, so it stays a single mount component.
    for (const std::string product : {"../x", "a/b/c", "back\\slash"}) {
        SCOPED_TRACE(product);
        ethtest::CameraFixture fixture;
        fixture.open(false, product);
        const std::string name = fixture.camera->getDeviceName();
        EXPECT_EQ(name.find_first_of("/\\"), std::string::npos) << name;
        std::string relative;
        // The mount hands back the camera's file system with the remaining path "f".
        EXPECT_EQ(KuVirtualFileSystem::getFileSystem(name + "/f", relative), fixture.camera->getFileSystem());
        EXPECT_EQ(relative, "f");
        fixture.camera.reset();
        // Once the camera is reset, the same path no longer resolves to a camera file system.
        EXPECT_NE(KuVirtualFileSystem::getFileSystem(name + "/f", relative)->getType(),
                  uint32_t(KuBaseFileSystem::TYPE_ETHERNET_CAMERA));
    }
}

TEST_F(Files, OpenModes)
{
    struct Case
    {
        std::string path;
        uint32_t access;
        uint32_t creation;
        bool opens;
        uint64_t position;
        uint64_t length;
    };
    // Read access with truncate is refused, and append opens data.bin at its end, 100.
    // OPEN_EXISTING_ONLY fails on the missing new.txt, while append creates it empty. A missing
    // parent fails, and write with truncate empties data.bin.
    const Case cases[] = {
        {"data.bin", KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::CREATE_OR_TRUNCATE, false, 0, 0},
        {"data.bin", KuBaseFileSystem::ACCESS_READ_WRITE, KuBaseFileSystem::OPEN_OR_CREATE_APPEND, true, 100, 100},
        {"new.txt", KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::OPEN_EXISTING_ONLY, false, 0, 0},
        {"new.txt", KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::OPEN_OR_CREATE_APPEND, true, 0, 0},
        {"nodir/x", KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE, false, 0, 0},
        {"data.bin", KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.access) + " " + std::to_string(c.creation));
        auto file = fs->openFile(c.path, c.access, c.creation, 0);
        ASSERT_EQ(file != nullptr, c.opens);
        if (file) {
            EXPECT_EQ(file->tell(), c.position);
            // getLength is a member of KethCameraFileHandle, not of the base handle, hence the
            // cast.
            EXPECT_EQ(static_cast<KethCameraFileHandle&>(*file).getLength(), int64_t(c.length));
        }
    }
    std::vector<uint8_t> data;
    ASSERT_TRUE(server.getFile("new.txt", data));
    ASSERT_TRUE(server.getFile("data.bin", data));
    EXPECT_TRUE(data.empty());

    auto readOnly = fs->openFile("new.txt", KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY, 0);
    ASSERT_TRUE(readOnly);
    // A handle opened for reading only is refused by the server with error 3, and its position
    // stays 0.
    const std::string message = messageOf([&] { readOnly->write(bufferOf("x")); });
    EXPECT_NE(message.find("received ERROR 3: invalid file handle"), std::string::npos) << message;
    EXPECT_EQ(readOnly->tell(), 0u);
}
