// Snapshots: a request served by the next frame pass, written as PNG under a generated name in the
// data folder with the shown pixels, through the shared save dialog when asked, and a clear error
// for a folder that cannot be written.
#include "app/tests/zelbriskodevicefixture.h"
#include "avi/tests/aviwritertest.h"
#include "image/kipimageconverter.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>

#include <fstream>
#include <string>
#include <vector>

namespace {

using apptest::DeviceFixture;

class ZelBriskoSnapshot : public DeviceFixture
{
protected:
    // Opens the camera with the data folder and the ask preference, grabs until the snapshot button
    // is enabled and stops, so that the last image stays.
    void openWithImage(const std::string& dataPath, bool ask = false)
    {
        startServer();
        makeWindow(0, [&](ZelBriskoPrefsProperties& prefs) {
            prefs.defaultDataPath.setValue(dataPath);
            prefs.askFilenames.setValue(ask);
        });
        window->openDevice(apptest::serverKey(server));
        ASSERT_NE(window->getDevice(), nullptr);
        snapshot = child<QPushButton>("mp_pushButton_snapshot");
        EXPECT_FALSE(snapshot->isEnabled());
        child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
        ASSERT_TRUE(runUntil([&] { return snapshot->isEnabled(); }));
        child<QAbstractButton>("mp_pushButton_run")->setChecked(false);
        ASSERT_TRUE(snapshot->isEnabled());
    }
    // The request, and one frame pass that serves it.
    void takeSnapshot()
    {
        emit snapshot->pressed();
        EXPECT_TRUE(window->process());
    }
    static QStringList files(const std::string& folder)
    {
        return QDir(QString::fromStdString(folder)).entryList(QDir::Files, QDir::Name);
    }
    // The file's grey pixels against the shown 64x48 Mono8 image (16-bit files by their high byte).
    void expectPixelsOfLastImage(const QString& path)
    {
        QImage read(path);
        ASSERT_FALSE(read.isNull()) << path.toStdString();
        const KgrbImage& last = window->getViewers().front().lastImage;
        ASSERT_EQ(read.width(), 64);
        ASSERT_EQ(read.height(), 48);
        const bool wide = read.format() == QImage::Format_Grayscale16;
        if (!wide)
            read = read.convertToFormat(QImage::Format_Grayscale8);
        const unsigned char* source = last.getDataBuffer().getConstPtr();
        int mismatches = 0;
        for (int y = 0; y < 48; ++y) {
            const uchar* line = read.constScanLine(y);
            for (int x = 0; x < 64; ++x) {
                const int value = wide ? reinterpret_cast<const quint16*>(line)[x] >> 8 : line[x];
                mismatches += value != source[y * 64 + x];
            }
        }
        EXPECT_EQ(mismatches, 0);
    }

    zeltest::TempDir data;
    QPushButton* snapshot = nullptr;
};

TEST_F(ZelBriskoSnapshot, WritesPngUnderGeneratedNameWithTheShownPixels)
{
    openWithImage(data.path());
    // Two presses before the frame pass make one snapshot.
    emit snapshot->pressed();
    takeSnapshot();
    const QStringList written = files(data.path());
    ASSERT_EQ(written.size(), 1);
    const QRegularExpression name(QStringLiteral("^snapshot_EthCam_000042_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}\\.png$"));
    EXPECT_TRUE(name.match(written.front()).hasMatch()) << written.front().toStdString();
    const QString path = QDir(QString::fromStdString(data.path())).absoluteFilePath(written.front());
    std::ifstream in(path.toStdString(), std::ios::binary);
    char signature[8] = {};
    in.read(signature, 8);
    EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    expectPixelsOfLastImage(path);
    EXPECT_EQ(window->getFileDialog(), nullptr);
}

// The generated name counts whole seconds: a second snapshot within the same second is a file of
// its own, the first one stays.
TEST_F(ZelBriskoSnapshot, SnapshotsWithinOneSecondAreEachKept)
{
    openWithImage(data.path());
    takeSnapshot();
    takeSnapshot();
    takeSnapshot();
    const QStringList written = files(data.path());
    ASSERT_EQ(written.size(), 3) << written.join(QLatin1Char(' ')).toStdString();
    for (const QString& name : written)
        expectPixelsOfLastImage(QDir(QString::fromStdString(data.path())).absoluteFilePath(name));
}

// A request before any image came: the information box, no file.
TEST_F(ZelBriskoSnapshot, NoImageYetTellsSoAndWritesNothing)
{
    startServer();
    makeWindow(0, [&](ZelBriskoPrefsProperties& prefs) { prefs.defaultDataPath.setValue(data.path()); });
    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    apptest::BoxAnswer answer;
    emit child<QPushButton>("mp_pushButton_snapshot")->pressed();
    window->process();
    EXPECT_EQ(answer.count(), 1);
    EXPECT_EQ(answer.title(), QStringLiteral("Snapshot Creation"));
    EXPECT_EQ(answer.text(), QStringLiteral("No image has been captured\nfrom the device yet!"));
    EXPECT_TRUE(files(data.path()).isEmpty());
}

// With the ask preference the shared save dialog proposes the name; the extension of the chosen
// name picks the writer (PNG in any case, other formats through Qt); cancelling writes nothing.
TEST_F(ZelBriskoSnapshot, FileDialogChoosesNameAndWriter)
{
    openWithImage(data.path(), true);
    const QDir folder(QString::fromStdString(data.path()));
    takeSnapshot();
    QFileDialog* dialog = window->getFileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(window->getFileDialogKind(), 1);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Select Snapshot Filename"));
    ASSERT_FALSE(dialog->nameFilters().isEmpty());
    EXPECT_EQ(dialog->nameFilters().front(), QStringLiteral("PNG files (*.png)"));
    EXPECT_TRUE(dialog->nameFilters().contains(QStringLiteral("BMP files (*.bmp)")));
    EXPECT_EQ(dialog->directory().absolutePath(), folder.absolutePath());
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("png"));
    EXPECT_TRUE(files(data.path()).isEmpty());

    struct Choice
    {
        const char* name;
        const char* qtFormat;
    };
    // A name outside Latin-1 is written under that very name (the file system's UTF-8).
    const Choice choices[] = {{"upper.PNG", "png"}, {"other.bmp", "bmp"}, {"\u0441\u043d\u0438\u043c\u043e\u043a.png", "png"}};
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.name);
        if (window->getFileDialog()->isHidden())
            takeSnapshot();
        dialog = window->getFileDialog();
        ASSERT_TRUE(dialog->isVisible());
        dialog->selectFile(folder.absoluteFilePath(QString::fromUtf8(c.name)));
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog::accept: checks the name, then accepted()
        const QString path = folder.absoluteFilePath(QString::fromUtf8(c.name));
        ASSERT_TRUE(QFileInfo::exists(path));
        QImageReader reader(path);
        EXPECT_EQ(reader.format(), QByteArray(c.qtFormat));
        expectPixelsOfLastImage(path);
    }

    // The same dialog again, cancelled: nothing is written.
    takeSnapshot();
    EXPECT_EQ(window->getFileDialog(), dialog);
    ASSERT_TRUE(dialog->isVisible());
    dialog->reject();
    EXPECT_EQ(files(data.path()).size(), 3);

    // Closing the device drops a snapshot dialog that has nothing left to write.
    window->closeDevice(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->getFileDialog(), nullptr);
    EXPECT_EQ(window->getFileDialogKind(), 0);
}

// A data folder that cannot be created or written: the error box names the failure, nothing
// crashes, and the next snapshot into a good folder succeeds with the same image.
TEST_F(ZelBriskoSnapshot, UnwritableFolderReportsAndLosesNothing)
{
    const std::string blocker = data / "file";
    std::ofstream(blocker) << "not a folder";
    openWithImage(blocker + "/sub");
    {
        apptest::BoxAnswer answer;
        takeSnapshot();
        EXPECT_EQ(answer.count(), 1);
        EXPECT_EQ(answer.title(), QStringLiteral("Error"));
        EXPECT_TRUE(answer.text().startsWith(QStringLiteral("Creation of snapshot failed:\nKipPngFile::save")))
            << answer.text().toStdString();
        EXPECT_TRUE(answer.text().endsWith(QStringLiteral("\n\nReview preferences!"))) << answer.text().toStdString();
    }
    EXPECT_EQ(files(data.path()), QStringList{QStringLiteral("file")});
    // Still the same image, now into a folder that works.
    const std::string good = data / "good";
    QDir().mkpath(QString::fromStdString(good));
    window->getPreferences().defaultDataPath.setValue(good);
    takeSnapshot();
    const QStringList written = files(good);
    ASSERT_EQ(written.size(), 1);
    expectPixelsOfLastImage(QDir(QString::fromStdString(good)).absoluteFilePath(written.front()));
}

// A 10-bit grey camera: the snapshot is a 16-bit grey PNG (as pngcheck and Pillow read it) holding
// the converter's 16-bit image of the last frame.
TEST_F(ZelBriskoSnapshot, TenBitGreyIsStoredAsSixteenBitGrey)
{
    sim::EthCameraServer::GrabberModel model;
    model.formats = {{kip::GRAY_10_WORD, kip::LUT_CORRECTION_1CHANNEL_10_TO_16, 64, 48, "Mono10", 128, 128 * 48}};
    // The camera's table: each 10-bit value v to 64 v.
    for (uint32_t v = 0; v < 1024; ++v) {
        model.lut.push_back(uint8_t(v << 6));
        model.lut.push_back(uint8_t(v >> 2));
    }
    startServer(1, model);
    makeWindow(0, [&](ZelBriskoPrefsProperties& prefs) {
        prefs.defaultDataPath.setValue(data.path());
        prefs.askFilenames.setValue(false);
    });
    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    snapshot = child<QPushButton>("mp_pushButton_snapshot");
    child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
    ASSERT_TRUE(runUntil([&] { return snapshot->isEnabled(); }));
    child<QAbstractButton>("mp_pushButton_run")->setChecked(false);
    takeSnapshot();
    const QStringList written = files(data.path());
    ASSERT_EQ(written.size(), 1);
    const std::string path = QDir(QString::fromStdString(data.path())).absoluteFilePath(written.front()).toStdString();

    const KgrbImage& last = window->getViewers().front().lastImage;
    ASSERT_EQ(last.getColorFormat(), kip::GRAY_10_WORD);
    const KipImageConverter::tFormatList& targets = window->getDevice()->getConverter(0)->getcrTargetFormatList();
    const auto target = kip::findColorFormat(targets, kip::GRAY_16_WORD);
    ASSERT_NE(target, targets.end()) << "the converter offers no 16-bit grey";
    const KipImage expected = KipImageConverter::convertToNewImage(last, *target);
    const auto expectedAt = [&](int x, int y) {
        const unsigned char* p = expected.getDataBuffer().getConstPtr() + size_t(y) * expected.getPitch() + size_t(x) * 2;
        return int(p[0] | (p[1] << 8));
    };
    QImage read(QString::fromStdString(path));
    ASSERT_EQ(read.format(), QImage::Format_Grayscale16);
    int mismatches = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            mismatches += reinterpret_cast<const quint16*>(read.constScanLine(y))[x] != expectedAt(x, y);
    EXPECT_EQ(mismatches, 0);

    int status = 0;
    const std::string check = avitest::run("pngcheck -v " + avitest::shellQuoted(path), status);
    if (status != 127 && check.find("not found") == std::string::npos) {
        EXPECT_EQ(status, 0) << check;
        EXPECT_NE(check.find("64 x 48 image, 16-bit grayscale"), std::string::npos) << check;
    }
    // Pillow's reading, value by value.
    const std::string values = data / "values.txt";
    const std::string pil = avitest::run(
        "/usr/bin/python3 -c 'import sys; from PIL import Image; i = Image.open(sys.argv[1]); "
        "open(sys.argv[2], \"w\").write(i.mode + \" \" + \" \".join(str(v) for v in i.getdata()))' " +
            avitest::shellQuoted(path) + " " + avitest::shellQuoted(values),
        status);
    if (status != 0)
        GTEST_SKIP() << "python3-pil is not installed: " << pil;
    std::ifstream in(values);
    std::string mode;
    in >> mode;
    EXPECT_TRUE(mode == "I;16" || mode == "I") << mode;
    mismatches = 0;
    for (int i = 0; i < 64 * 48; ++i) {
        int v = -1;
        in >> v;
        mismatches += v != expectedAt(i % 64, i / 64);
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace

// Without a data path snapshots go to the user's pictures folder, or home when there is none; never
// to the working folder (under scripts/run that is the source tree).
TEST(ZelBriskoDataFolder, EmptyPreferenceIsPicturesThenHomeNeverTheWorkingFolder)
{
    zeltest::TempDir home;
    zeltest::TempDir work;
    zeltest::ScopedEnv homeEnv("HOME", home.path());
    zeltest::ScopedEnv config("XDG_CONFIG_HOME", home.path() + "/.config");
    const QString homePath = QDir(QString::fromStdString(home.path())).absolutePath();
    const QString pictures = homePath + QStringLiteral("/Pictures");
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(work.path())));

    EXPECT_EQ(zelBriskoDataFolder(""), homePath);  // no pictures folder yet
    ASSERT_TRUE(QDir().mkpath(pictures));
    EXPECT_EQ(zelBriskoDataFolder(""), pictures);
    EXPECT_EQ(zelBriskoDataFolder(work.path() + "/chosen"), QString::fromStdString(work.path()) + QStringLiteral("/chosen"));
    EXPECT_NE(zelBriskoDataFolder(""), QDir::currentPath());
    QDir::setCurrent(previous);
}

TEST(ZelBriskoFreeFileName, ANameInUseGetsTheNextFreeNumber)
{
    struct Case
    {
        QStringList existing;
        QString name;
        QString free;
    };
    const std::vector<Case> cases = {
        {{}, QStringLiteral("snapshot_P_000123_2011-01-07_14-05-09.png"), QStringLiteral("snapshot_P_000123_2011-01-07_14-05-09.png")},
        {{QStringLiteral("capture.avi")}, QStringLiteral("capture.avi"), QStringLiteral("capture_2.avi")},
        {{QStringLiteral("capture.avi"), QStringLiteral("capture_2.avi")}, QStringLiteral("capture.avi"), QStringLiteral("capture_3.avi")},
        {{QStringLiteral("capture_2.avi")}, QStringLiteral("capture.avi"), QStringLiteral("capture.avi")},
        {{QStringLiteral("a.b.png")}, QStringLiteral("a.b.png"), QStringLiteral("a.b_2.png")},
        {{QStringLiteral("noextension")}, QStringLiteral("noextension"), QStringLiteral("noextension_2")},
    };
    for (const Case& c : cases) {
        zeltest::TempDir folder;
        const QDir dir(QString::fromStdString(folder.path()));
        for (const QString& existing : c.existing)
            std::ofstream(dir.absoluteFilePath(existing).toStdString()) << "kept";
        EXPECT_EQ(zelBriskoFreeFileName(dir, c.name), c.free) << c.name.toStdString();
        for (const QString& existing : c.existing) {
            std::ifstream in(dir.absoluteFilePath(existing).toStdString());
            std::string text;
            in >> text;
            EXPECT_EQ(text, "kept") << existing.toStdString();
        }
    }
}

TEST_F(ZelBriskoSnapshot, DialogWithoutDataPathOpensInThePicturesFolder)
{
    zeltest::TempDir home;
    zeltest::ScopedEnv homeEnv("HOME", home.path());
    zeltest::ScopedEnv config("XDG_CONFIG_HOME", home.path() + "/.config");
    const QString pictures = QDir(QString::fromStdString(home.path())).absolutePath() + QStringLiteral("/Pictures");
    ASSERT_TRUE(QDir().mkpath(pictures));
    openWithImage("", true);
    takeSnapshot();
    QFileDialog* dialog = window->getFileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(), pictures);
    EXPECT_NE(dialog->directory().absolutePath(), QDir::currentPath());
}
