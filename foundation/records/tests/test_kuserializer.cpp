/*
 * Tests a record wrapper that keeps three values of a bit-packed record, and a serializer that
 * stores and loads many such records as files. Sample and Level say how a record is named, what
 * its start value is, and how its fields are written and read. KuSerializableObject holds them in
 * slot 0 (current), slot 1 (user defaults) and slot 2 (factory defaults), and tells connected
 * sinks when a value is set. The Listener sinks note what they hear, which result variant they
 * saw, and in what order senders called. KuSerializer files each registered object under a key
 * made from a prefix and the record's name. It stores and loads those objects under a base path,
 * in memory through the fixture or on disk in a temporary directory.
 */
#include "foundation/records/kuserializer.h"

#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/records/kuserializableobject.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/files/tests/kutempdir.h"
#include "foundation/files/tests/kutestmemoryfilesystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = KuDataBuffer<unsigned char>;
using ByteVector = std::vector<unsigned char>;

// Copies the buffer's bytes into a vector so EXPECT_EQ can compare them and print them; a buffer
// with no storage gives an empty vector instead of reading through a null pointer.
ByteVector contents(const Bytes& b)
{
    const unsigned char* p = b.getConstPtr();
    return p ? ByteVector(p, p + b.getLength()) : ByteVector();
}

// A record of plain fields: mode (3 bits), offset (6 bits, signed), label (4-bit length, then
// characters). A field the file does not hold keeps the start value.
struct Sample
{
    uint32_t mode = 0;
    // Held in 6 bits and read back with the signed flag, so only -32..31 survive a round trip; the
    // tests use -3, and 31 as the top value.
    int32_t offset = 0;
    std::string label;

    // The name is the last part of each registry key and the file's name, as in "cam0/smp" and
    // "cfg2/cam0/smp".
    static std::string serializableName() { return "smp"; }
    // A fresh object starts with this value in all three slots.
    static Sample serializableDefault() { return Sample{2, -1, "def"}; }

    void writeRecord(KuBitFileBuffer& file)
    {
        file.getStream().writeBits(mode, 3);
        file.getStream().writeBits(uint32_t(offset), 6);
        // A 4-bit length allows at most 15 characters, which is the 15-letter label the length
        // test uses.
        file.writeString(label, 4);
    }
    void readRecord(KuBitFileBuffer& file)
    {
        // When the file ends before a field, skipToLimit is called and the field is not assigned,
        // so it keeps whatever start value the caller passed in.
        if (file.hasBits(3))
            mode = file.getStream().readBits(3, false);
        else
            file.skipToLimit();
        if (file.hasBits(6))
            offset = int32_t(file.getStream().readBits(6, true));
        else
            file.skipToLimit();
        file.readString(label, 4);
    }
    bool operator==(const Sample& o) const
    {
        return mode == o.mode && offset == o.offset && label == o.label;
    }
};

std::ostream& operator<<(std::ostream& os, const Sample& s)
{
    return os << "{" << s.mode << "," << s.offset << ",\"" << s.label << "\"}";
}

// A one-byte record.
struct Level
{
    uint32_t value = 0;

    static std::string serializableName() { return "lvl"; }
    static Level serializableDefault() { return Level{7}; }
    // Eight value bits plus the 3-bit fill count in front make 11 bits, which are padded to two
    // bytes.
    void writeRecord(KuBitFileBuffer& file) { file.getStream().writeBits(value, 8); }
    void readRecord(KuBitFileBuffer& file)
    {
        if (file.hasBits(8))
            value = file.getStream().readBits(8, false);
        else
            file.skipToLimit();
    }
};

using SampleObject = KuSerializableObject<Sample>;
using LevelObject = KuSerializableObject<Level>;

// An object whose owner builds the factory defaults, as record owners do.
template <class T>
class Owned : public KuSerializableObject<T>
{
public:
    // Writes the slots through the getr accessors, which bypass setValue. This is the only way the
    // tests set factory defaults, because setValue(2, ...) is refused. Current starts equal to the
    // user defaults.
    Owned(const T& factory, const T& user)
    {
        this->getrFactoryDefaults() = factory;
        this->getrDefaults() = user;
        this->getrCurrent() = user;
    }
};

// Hears both callbacks of records of type T; answers its tag and keeps what it heard.
template <class T>
struct Listener : KuSerializableObject<T>::tCurrentSetSink, KuSerializableObject<T>::tDefaultsSetSink
{
    explicit Listener(int answerTag, std::vector<const void*>* senders = nullptr)
        : tag(answerTag), order(senders)
    {
    }
    // Each callback returns this listener's tag, so the variant that setValue returns holds one
    // answer per sink, in connect order.
    KuVariant onCallback(const KuSerializableCurrentSetCallback<T>& record) override
    {
        heard.push_back("current " + record.sender->getName());
        // Keeps the pointer rather than a copy, so a test can check that every sink received the
        // same result variant.
        results.push_back(record.result);
        if (order)
            order->push_back(record.sender);
        return KuVariant(tag);
    }
    KuVariant onCallback(const KuSerializableCurrentDefaultsSetCallback<T>& record) override
    {
        heard.push_back("defaults " + record.sender->getName());
        results.push_back(record.result);
        if (order)
            order->push_back(record.sender);
        return KuVariant(tag);
    }
    // Called when the object dies; the destruction test expects the defaults source to detach
    // before the current source.
    void onSourceDetached(KuCallbackSource<KuSerializableCurrentSetCallback<T>>*) override
    {
        heard.push_back("current detached");
    }
    void onSourceDetached(KuCallbackSource<KuSerializableCurrentDefaultsSetCallback<T>>*) override
    {
        heard.push_back("defaults detached");
    }
    // Both base sources have a connect, so each call names its base to say which one it means.
    void listen(KuSerializableObject<T>& object)
    {
        object.KuSerializableObject<T>::tCurrentSetSource::connect(this);
        object.KuSerializableObject<T>::tDefaultsSetSource::connect(this);
    }

    int tag;
    std::vector<const void*>* order; // senders heard, in order
    std::vector<std::string> heard;
    std::vector<KuVariant*> results;
};

// A setValue or load result holds a list of variants with one int answer per sink; this flattens
// them so they compare as a vector.
std::vector<int> answers(const KuVariant& result)
{
    std::vector<int> values;
    for (const KuVariant& v : result.getcr<std::list<KuVariant>>())
        values.push_back(v.getcr<int>());
    return values;
}

// Writes the chosen slot into an empty buffer through a file handle over that buffer; an index
// with no value leaves the buffer at length 0.
Bytes serialized(KuSerializable& object, uint32_t which)
{
    Bytes bytes;
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    object.serialize(which, file);
    return bytes;
}

// The Sample {5, -3, "ab"}: fill 0 | 5 << 3 | 0b111101 << 6 | 2 << 12 | 'a' << 16 | 'b' << 24.
const ByteVector kSample5m3ab{0x68, 0x2F, 0x61, 0x62};

// A memory file system mounted under "//MEMFS/ser" for one test.
class KuSerializerMemfs : public ::testing::Test
{
protected:
    // The member memfs is already built when the constructor body runs, and it is destroyed only
    // after the destructor body unmounts it, so the mount never points at a dead file system.
    KuSerializerMemfs() { KuVirtualFileSystem::mount("//MEMFS/ser", &memfs); }
    ~KuSerializerMemfs() override { KuVirtualFileSystem::unmount("//MEMFS/ser", false); }

    KuTestMemoryFileSystem memfs;
};

} // namespace

// ---- KuSerializableObject ----

TEST(KuSerializableObject, StartsWithTheRecordsNameAndDefaultThreeTimes)
{
    // Index 3 lies past the three slots and gives an empty variant rather than throwing.
    SampleObject object;
    EXPECT_EQ(object.getName(), "smp");
    for (uint32_t which : {0u, 1u, 2u})
        EXPECT_EQ(object.getValue(which).getcr<Sample>(), (Sample{2, -1, "def"})) << which;
    EXPECT_TRUE(object.getValue(3).isEmpty());
}

TEST(KuSerializableObject, SettingNotifiesTheMatchingSinks)
{
    SampleObject object;
    Listener<Sample> first(1);
    Listener<Sample> second(2);
    first.listen(object);
    second.listen(object);

    // Index 0 reaches only the current-set sinks; the answers 1 and 2 follow the order in which
    // first and second connected.
    const KuVariant current = object.setValue(0, Sample{1, 1, "c"});
    EXPECT_EQ(object.getCurrent(), (Sample{1, 1, "c"}));
    EXPECT_EQ(answers(current), (std::vector<int>{1, 2}));
    EXPECT_EQ(first.heard, std::vector<std::string>{"current smp"});
    ASSERT_EQ(first.results.size(), 1u);
    EXPECT_NE(first.results[0], nullptr);
    EXPECT_EQ(first.results[0], second.results[0]); // both see the one result variant

    // A value wrapped in KuVariantNoOps is accepted as well. Index 1 changes only the defaults
    // slot, and it is heard through the defaults callback.
    const KuVariant defaults = object.setValue(1, KuVariant(KuVariantNoOps(Sample{3, 0, "d"})));
    EXPECT_EQ(object.getDefaults(), (Sample{3, 0, "d"}));
    EXPECT_EQ(object.getCurrent(), (Sample{1, 1, "c"}));
    EXPECT_EQ(answers(defaults), (std::vector<int>{1, 2}));
    EXPECT_EQ(second.heard, (std::vector<std::string>{"current smp", "defaults smp"}));

    // The factory defaults and unknown indexes are not set: nothing changes, nobody hears.
    EXPECT_TRUE(object.setValue(2, Sample{4, 4, "f"}).isEmpty());
    // Index 2 (factory) and unknown indexes return an empty variant; first.heard stays at its two
    // entries.
    EXPECT_TRUE(object.setValue(7, Sample{4, 4, "f"}).isEmpty());
    EXPECT_EQ(object.getFactoryDefaults(), (Sample{2, -1, "def"}));
    EXPECT_EQ(first.heard.size(), 2u);
}

TEST(KuSerializableObject, SettingFromAVariantOfAnotherTypeThrows)
{
    SampleObject object;
    // A variant holding an int is not a Sample: the call throws KxBase and current keeps the start
    // value.
    EXPECT_THROW(object.setValue(0, KuVariant(5)), KxBase);
    EXPECT_EQ(object.getCurrent(), (Sample{2, -1, "def"}));
}

TEST(KuSerializableObject, CopyHasTheValuesButNotTheSinks)
{
    SampleObject original;
    Listener<Sample> listener(1);
    listener.listen(original);
    original.setValue(0, Sample{1, 2, "x"});
    // Blocking the original first lets the copy's zero block counter show that the block state is
    // not copied.
    original.tCurrentSetSource::block();

    SampleObject copy(original);
    EXPECT_EQ(copy.getName(), "smp");
    EXPECT_EQ(copy.getCurrent(), (Sample{1, 2, "x"}));
    EXPECT_EQ(copy.tCurrentSetSource::getSinkCount(), 0u);
    EXPECT_EQ(copy.tDefaultsSetSource::getSinkCount(), 0u);
    EXPECT_EQ(copy.tCurrentSetSource::getBlockCounter(), 0u);
    // Setting both slots of the copy reaches no listener, because the copy has no sinks, and the
    // original keeps its own value.
    copy.setValue(0, Sample{0, 0, ""});
    copy.setValue(1, Sample{0, 0, ""});
    EXPECT_EQ(listener.heard, std::vector<std::string>{"current smp"});
    EXPECT_EQ(original.getCurrent(), (Sample{1, 2, "x"}));
}

TEST(KuSerializableObject, DestructionDetachesTheSinks)
{
    Listener<Sample> listener(1);
    {
        SampleObject object;
        listener.listen(object);
    }
    EXPECT_EQ(listener.heard, (std::vector<std::string>{"defaults detached", "current detached"}));
}

TEST(KuSerializableObject, SerializesTheChosenValue)
{
    // The current value gets a 15-character label so its length differs clearly from the two
    // default slots.
    Owned<Sample> object(Sample{1, 0, ""}, Sample{5, -3, "ab"});
    object.setValue(0, Sample{0, 31, "zzzzzzzzzzzzzzz"});
    EXPECT_EQ(contents(serialized(object, 1)), kSample5m3ab);
    // {1, 0, ""}: 3 + 3 + 6 + 4 = 16 bits: fill 0 | 1 << 3.
    EXPECT_EQ(contents(serialized(object, 2)), (ByteVector{0x08, 0x00}));
    // 3 + 3 + 6 + 4 + 120 = 136 bits.
    EXPECT_EQ(serialized(object, 0).getLength(), 17u);
    // Slot 3 does not exist, so nothing is written.
    EXPECT_EQ(serialized(object, 3).getLength(), 0u);
}

TEST(KuSerializableObject, DeserializesOverTheStartValue)
{
    SampleObject object;
    Bytes bytes(uint32_t(kSample5m3ab.size()), kSample5m3ab.data());
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    // deserialize returns what it read over the given start value and does not set any slot of the
    // object.
    const KuVariant read = object.deserialize(file, KuVariantNoOps(Sample{0, 0, "start"}));
    EXPECT_EQ(read.getcr<Sample>(), (Sample{5, -3, "ab"}));
    EXPECT_EQ(object.getCurrent(), (Sample{2, -1, "def"})); // reading sets nothing

    // A record cut after the mode keeps the rest of the start value.
    const ByteVector modeOnly{0x2A}; // fill 2 | 5 << 3: 6 meaningful bits
    Bytes cut(uint32_t(modeOnly.size()), modeOnly.data());
    KuFile cutFile(std::make_unique<KuDataBufferFileHandle>(&cut, false));
    // Only the mode fits in the 6 meaningful bits, so offset 9 and label "start" come from the
    // start value: {5, 9, "start"}.
    EXPECT_EQ(object.deserialize(cutFile, KuVariantNoOps(Sample{0, 9, "start"})).getcr<Sample>(),
              (Sample{5, 9, "start"}));

    // A default-constructed, unopened KuFile gives back the start value unchanged; a start value
    // of the wrong type throws instead.
    KuFile closed;
    EXPECT_EQ(object.deserialize(closed, KuVariantNoOps(Sample{0, 9, "s"})).getcr<Sample>(),
              (Sample{0, 9, "s"}));
    EXPECT_THROW(object.deserialize(closed, KuVariant(1.5f)), KxBase);
}

TEST(KuSerializableObject, DefaultValueIsWhatAMissingFileGives)
{
    Owned<Sample> object(Sample{1, 1, "f"}, Sample{2, 2, "u"});
    // Index 1 gives the user defaults and index 2 gives the factory defaults; load starts a record
    // from these when its file is absent.
    EXPECT_EQ(object.makeDefaultValue(1).getcr<Sample>(), (Sample{2, 2, "u"}));
    EXPECT_EQ(object.makeDefaultValue(2).getcr<Sample>(), (Sample{1, 1, "f"}));
}

// ---- KuSerializer ----

TEST(KuSerializer, RegistrationByKey)
{
    // The base path is never read here. With an empty prefix the key is just the name; otherwise
    // it is prefix, slash, name. A bare prefix finds nothing.
    KuSerializer serializer("//MEMFS/none");
    SampleObject a;
    SampleObject b;
    serializer.add(&a, "", 0);
    serializer.add(&b, "cam1", 0);
    EXPECT_EQ(serializer.find("smp"), &a);
    EXPECT_EQ(serializer.find("cam1/smp"), &b);
    EXPECT_EQ(serializer.find("cam1"), nullptr);
    // setEnabled reports whether the key exists; an unknown key gives false.
    EXPECT_TRUE(serializer.setEnabled("cam1/smp", false));
    EXPECT_FALSE(serializer.setEnabled("cam2/smp", false));

    // The same key again replaces the entry (enabled again).
    serializer.add(&a, "cam1", 5);
    EXPECT_EQ(serializer.find("cam1/smp"), &a);
    // Removal goes by key: b's pointer removes whatever is filed under "cam1/smp", and a second
    // call finds nothing to remove.
    serializer.remove(&b, "cam1"); // by key: takes a's entry out
    EXPECT_EQ(serializer.find("cam1/smp"), nullptr);
    serializer.remove(&b, "cam1"); // not registered: nothing happens
    EXPECT_EQ(serializer.find("smp"), &a);
}

TEST_F(KuSerializerMemfs, StoreWritesOneFilePerEnabledRecord)
{
    KuSerializer serializer("//MEMFS/ser");
    Owned<Sample> sample(Sample{}, Sample{5, -3, "ab"});
    LevelObject level;
    LevelObject hidden;
    serializer.add(&sample, "cam0", 0);
    serializer.add(&level, "", 0);
    serializer.add(&hidden, "cam9", 0);
    serializer.setEnabled("cam9/lvl", false);

    // Slot 0 of each enabled record goes to prefix/key. Parent directories are created, and the
    // disabled cam9 record gets no file.
    serializer.store("cfg2", 0);
    EXPECT_EQ(memfs.files.size(), 2u);
    EXPECT_EQ(memfs.content("cfg2/cam0/smp"), kuDataBufferToString(Bytes(4, kSample5m3ab.data())));
    // Level 7 in 11 bits: fill 5 | 7 << 3 in the first byte, the field's top bits in the second.
    EXPECT_EQ(memfs.content("cfg2/lvl"), std::string("\x3d\x00", 2));
    EXPECT_TRUE(memfs.directories.count("cfg2/cam0"));
    EXPECT_EQ(memfs.content("cfg2/cam9/lvl"), "(missing)");

    // Without a prefix the files lie in the base directory.
    serializer.store("", 1);
    EXPECT_EQ(memfs.content("cam0/smp"), memfs.content("cfg2/cam0/smp"));
}

TEST_F(KuSerializerMemfs, RecordThatWritesNothingHasItsFileRemoved)
{
    KuSerializer serializer("//MEMFS/ser");
    SampleObject sample;
    serializer.add(&sample, "", 0);
    serializer.store("", 0);
    ASSERT_NE(memfs.content("smp"), "(missing)");
    // Slot 3 produces no bytes, so store deletes the file written before instead of leaving it
    // stale or empty.
    serializer.store("", 3); // no value 3: nothing written
    EXPECT_EQ(memfs.content("smp"), "(missing)");
    EXPECT_NO_THROW(serializer.store("", 3)); // removing a missing file is no error
}

TEST_F(KuSerializerMemfs, LoadStartsFromTheUsersDefaultsAndReportsTheFilesFound)
{
    KuSerializer serializer("//MEMFS/ser");
    Owned<Sample> stored(Sample{1, 1, "f"}, Sample{5, -3, "ab"});
    Owned<Sample> missing(Sample{1, 1, "f"}, Sample{4, 4, "user"});
    LevelObject disabled;
    serializer.add(&stored, "a", 0);
    serializer.add(&missing, "b", 0);
    serializer.add(&disabled, "", 0);
    // Writes each record's user defaults. Then a level file is added but its record is disabled,
    // and b's file is erased so only a's file can be found.
    serializer.store("cfg", 1);
    memfs.addFile("cfg/lvl", std::string("\x05\x10", 2));
    serializer.setEnabled("lvl", false);

    stored.setValue(0, Sample{0, 0, "old"});
    missing.setValue(0, Sample{0, 0, "old"});
    memfs.files.erase("cfg/b/smp");

    Listener<Sample> listener(3);
    listener.listen(stored);
    listener.listen(missing);
    std::set<std::string> keys{"stale"};
    // The found-keys set is cleared before it is filled ("stale" goes). The missing record falls
    // back to its user defaults, the disabled one is left alone, and one result comes back per
    // enabled record.
    const std::list<KuVariant> results = serializer.load("cfg", false, &keys);

    EXPECT_EQ(keys, std::set<std::string>{"a/smp"});
    EXPECT_EQ(stored.getCurrent(), (Sample{5, -3, "ab"}));
    EXPECT_EQ(missing.getCurrent(), (Sample{4, 4, "user"}));
    EXPECT_EQ(disabled.getCurrent().value, 7u);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(answers(results.front()), std::vector<int>{3});
    EXPECT_EQ(listener.heard, (std::vector<std::string>{"current smp", "current smp"}));
}

TEST_F(KuSerializerMemfs, LoadingDefaultsStartsFromTheFactoryDefaults)
{
    KuSerializer serializer("//MEMFS/ser");
    Owned<Sample> sample(Sample{1, 1, "f"}, Sample{4, 4, "user"});
    serializer.add(&sample, "", 0);
    memfs.addFile("smp", std::string("\x2A", 1)); // mode 5 only: fill 2 | 5 << 3

    // Loading defaults starts from the factory value {1, 1, "f"} and overlays the mode-only file
    // to give {5, 1, "f"}; current is not touched.
    serializer.load("", true, nullptr);
    EXPECT_EQ(sample.getDefaults(), (Sample{5, 1, "f"}));
    EXPECT_EQ(sample.getCurrent(), (Sample{4, 4, "user"}));
}

TEST_F(KuSerializerMemfs, LoadGoesByOrderThenKey)
{
    KuSerializer serializer("//MEMFS/ser");
    SampleObject z, a, m;
    LevelObject level;
    // Loads sort by order value, then key. lvl (-4) comes first, then m/smp and z/smp (both 1, by
    // key), then a/smp (2). makeCurrentDefaults uses key order alone: a/smp, lvl, m/smp, z/smp.
    serializer.add(&z, "z", 1);
    serializer.add(&a, "a", 2);
    serializer.add(&m, "m", 1);
    serializer.add(&level, "", -4);
    std::vector<const void*> order;
    Listener<Sample> sampleListener(0, &order);
    for (SampleObject* s : {&z, &a, &m})
        sampleListener.listen(*s);
    Listener<Level> levelListener(0, &order);
    levelListener.listen(level);

    serializer.load("", false, nullptr);
    EXPECT_EQ(order, (std::vector<const void*>{&level, &m, &z, &a}));
    // makeCurrentDefaults, like store, goes by key.
    order.clear();
    serializer.makeCurrentDefaults();
    EXPECT_EQ(order, (std::vector<const void*>{&a, &level, &m, &z}));
}

TEST_F(KuSerializerMemfs, ResetSetsFromTheDefaults)
{
    KuSerializer serializer("//MEMFS/ser");
    Owned<Sample> sample(Sample{1, 1, "f"}, Sample{4, 4, "user"});
    serializer.add(&sample, "", 0);
    // The file holds a different mode, so a reset that read it would show mode 5.
    memfs.addFile("smp", std::string("\x2A", 1)); // files play no part in a reset
    sample.setValue(0, Sample{0, 0, "cur"});

    // reset(false) copies user defaults into current and returns one result per record;
    // reset(true) copies factory defaults into the defaults slot and leaves current alone.
    EXPECT_EQ(serializer.reset(false).size(), 1u);
    EXPECT_EQ(sample.getCurrent(), (Sample{4, 4, "user"}));
    serializer.reset(true);
    EXPECT_EQ(sample.getDefaults(), (Sample{1, 1, "f"}));
    EXPECT_EQ(sample.getCurrent(), (Sample{4, 4, "user"}));
}

TEST(KuSerializer, MakeCurrentDefaultsCopiesEveryEnabledCurrentValue)
{
    KuSerializer serializer("//MEMFS/none");
    SampleObject a, b;
    serializer.add(&a, "a", 0);
    serializer.add(&b, "b", 0);
    // b is disabled, so only a's current becomes its defaults; only a's listener is connected, and
    // it hears a defaults callback.
    serializer.setEnabled("b/smp", false);
    a.setValue(0, Sample{1, 2, "a"});
    b.setValue(0, Sample{3, 4, "b"});
    Listener<Sample> listener(0);
    listener.listen(a);
    serializer.makeCurrentDefaults();
    EXPECT_EQ(a.getDefaults(), (Sample{1, 2, "a"}));
    EXPECT_EQ(b.getDefaults(), (Sample{2, -1, "def"}));
    EXPECT_EQ(listener.heard, std::vector<std::string>{"defaults smp"});
}

TEST(KuSerializer, StoresAndLoadsNativeFilesInNewDirectories)
{
    KuTempDir dir;
    // A nested prefix like "cam0/gp" puts the record in nested native directories under
    // base/configs/cfg1.
    KuSerializer serializer(dir.path() + "/configs");
    Owned<Sample> sample(Sample{}, Sample{5, -3, "ab"});
    serializer.add(&sample, "cam0/gp", 0);
    serializer.store("cfg1", 1);
    EXPECT_EQ(KuTempDir::readBytes(dir / "configs/cfg1/cam0/gp/smp"),
              std::string(kSample5m3ab.begin(), kSample5m3ab.end()));

    // Clearing the user defaults makes the check prove that current came from the file and not
    // from the fallback.
    sample.setValue(1, Sample{0, 0, ""});
    std::set<std::string> keys;
    serializer.load("cfg1", false, &keys);
    EXPECT_EQ(keys, std::set<std::string>{"cam0/gp/smp"});
    EXPECT_EQ(sample.getCurrent(), (Sample{5, -3, "ab"}));
}

TEST(KuSerializer, StoreFailsWhenAFileCannotBeOpened)
{
    KuTempDir dir;
    // A directory sits at the record's file path, so opening it for writing fails and store throws
    // KxFileError, whose message names the full path.
    std::filesystem::create_directories(dir / "cfg/smp"); // a directory where the file belongs
    KuSerializer serializer(dir.path());
    SampleObject sample;
    serializer.add(&sample, "", 0);
    try {
        serializer.store("cfg", 0);
        FAIL() << "no exception";
    } catch (const KxFileError& e) {
        EXPECT_EQ(std::string(e.what()), "KuFile::KuFile open failed, file \"" + dir.path() + "/cfg/smp\"");
    }
}

TEST(KuSerializableObject, GetrConfigReachesEachRecordWithoutNotification)
{
    SampleObject object;
    Listener<Sample> listener(1);
    listener.listen(object);
    const struct
    {
        uint32_t which;
        Sample written;
    } cases[] = {{0, {1, 1, "c"}}, {1, {3, -2, "d"}}, {2, {7, 5, "f"}}};
    for (const auto& c : cases) {
        // Writing through the returned reference changes the slot directly; no sink hears it,
        // unlike setValue.
        object.getrConfig(c.which) = c.written;
        EXPECT_EQ(object.getValue(c.which).getcr<Sample>(), c.written) << c.which;
        // The const and non-const overloads must return the same slot.
        EXPECT_EQ(&std::as_const(object).getrConfig(c.which), &object.getrConfig(c.which));
    }
    EXPECT_TRUE(listener.heard.empty());
    // Both 3 and the largest uint32_t are out of range; the message shows the index in decimal.
    for (uint32_t which : {3u, 0xFFFFFFFFu}) {
        try {
            object.getrConfig(which);
            FAIL() << which;
        } catch (const KxBase& e) {
            EXPECT_EQ(std::string(e.what()),
                      "KuSerializableObject::getrConfig index " + std::to_string(which) + " out of range");
        }
    }
}

// A driver learns its chip (and with it the record's name) only when it identifies the device.
TEST(KuSerializableObject, NameAndStartRecordGivenAtRunTime)
{
    struct Renamed : SampleObject
    {
        // This constructor takes the name and the start value at run time instead of the record's
        // static ones; all three slots get {4, 2, "x"}.
        Renamed() : SampleObject("chip-a", Sample{4, 2, "x"}) {}
        void identify() { setName("chip-b"); }
    } object;
    EXPECT_EQ(object.getName(), "chip-a");
    for (uint32_t which : {0u, 1u, 2u})
        EXPECT_EQ(object.getValue(which).getcr<Sample>(), (Sample{4, 2, "x"})) << which;
    object.identify();
    EXPECT_EQ(object.getName(), "chip-b");

    // A default-constructed serializer has an empty base path. add with two arguments is used
    // without an order value.
    KuSerializer serializer;
    serializer.add(&object, "cam0");
    EXPECT_EQ(serializer.find("cam0/chip-b"), &object);
}

TEST(KuSerializer, SetNameMovesWhereStoreAndLoadWork)
{
    KuTempDir dir;
    KuSerializer serializer;
    EXPECT_EQ(serializer.getBasePath(), "");
    Owned<Sample> sample(Sample{}, Sample{5, -3, "ab"});
    serializer.addWithValue(&sample, "", 0);
    // setName changes the base path, so the store that follows writes under eeprom0.
    serializer.setName(dir.path() + "/eeprom0");
    EXPECT_EQ(serializer.getBasePath(), dir.path() + "/eeprom0");
    serializer.store("cfg0", 1);
    EXPECT_EQ(KuTempDir::readBytes(dir / "eeprom0/cfg0/smp"),
              std::string(kSample5m3ab.begin(), kSample5m3ab.end()));

    // A copy with another name reads the same records from elsewhere: nothing there.
    KuSerializer copy = serializer;
    copy.setName(dir.path() + "/other");
    std::set<std::string> keys{"stale"};
    copy.load("cfg0", false, &keys);
    EXPECT_TRUE(keys.empty());
    serializer.load("cfg0", false, &keys);
    EXPECT_EQ(keys, std::set<std::string>{"smp"});
}

// The value given with a registration orders the loads: a record registered with -1 loads before
// those registered without one; registering again under the key replaces the value.
TEST_F(KuSerializerMemfs, AddWithValueOrdersTheLoads)
{
    KuSerializer serializer("//MEMFS/ser");
    SampleObject base, roi;
    LevelObject level;
    // Load order here is roi (-1), base (no value given, key "a/smp"), then level (3). After level
    // is re-added with -5 it loads first.
    serializer.add(&base, "a");
    serializer.addWithValue(&level, "", 3);
    serializer.addWithValue(&roi, "z", -1);
    std::vector<const void*> order;
    Listener<Sample> sampleListener(0, &order);
    sampleListener.listen(base);
    sampleListener.listen(roi);
    Listener<Level> levelListener(0, &order);
    levelListener.listen(level);

    serializer.load("", false, nullptr);
    EXPECT_EQ(order, (std::vector<const void*>{&roi, &base, &level}));

    order.clear();
    serializer.addWithValue(&level, "", -5);
    serializer.load("", false, nullptr);
    EXPECT_EQ(order, (std::vector<const void*>{&level, &roi, &base}));
}
