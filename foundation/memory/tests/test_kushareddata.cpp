/*
 * Tests the reference-counted handles KuSharedData and KuConstSharedData. Copies of a handle share
 * one object and one count, and const handles share that count too. detach gives a shared handle
 * its own copy. The last handle deletes the object only when it was given as owned. Tracked counts
 * live instances in its constructors and destructor, so a deletion shows up in the counter.
 */
#include "foundation/memory/kushareddata.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Record
{
    int value = 0;
    std::string name = "default";
};

// Counts live instances so that deletion by the last handle can be seen.
struct Tracked
{
    static inline int alive = 0;
    Tracked() { ++alive; }
    Tracked(const Tracked&) { ++alive; }
    virtual ~Tracked() { --alive; }
};

struct DerivedTracked : Tracked
{
    static inline int derivedDestroyed = 0;
    ~DerivedTracked() override { ++derivedDestroyed; }
};

} // namespace

TEST(KuSharedData, HandlesShareOneObject)
{
    KuSharedData<Record> a;
    EXPECT_EQ(a->name, "default");
    KuSharedData<Record> b(a);
    b->value = 42;
    EXPECT_EQ(a->value, 42);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a.getRefCount(), 2u);

    const KuConstSharedData<Record> reader(a);
    EXPECT_EQ((*reader).value, 42);
    a->name = "changed";
    EXPECT_EQ(reader->name, "changed");
    // The const handle reader joined the same count, raising it from 2 to 3.
    EXPECT_EQ(a.getRefCount(), 3u);
}

TEST(KuSharedData, DetachGivesAnOwnCopy)
{
    KuSharedData<Record> a;
    a->value = 1;
    KuSharedData<Record> b(a);
    // b was shared, so detach gives it a copy and both counts fall to 1.
    b.detach();
    b->value = 2;
    EXPECT_EQ(a->value, 1);
    EXPECT_EQ(b->value, 2);
    EXPECT_EQ(a.getRefCount(), 1u);
    EXPECT_EQ(b.getRefCount(), 1u);

    // The only handle keeps its object.
    const Record* before = a.get();
    // With a count of 1 there is nothing to detach from, so the object stays at the same address.
    a.detach();
    EXPECT_EQ(a.get(), before);
}

TEST(KuSharedData, LastHandleDeletesOnlyOwnedObjects)
{
    Tracked::alive = 0;
    {
        // Passed as owned, so the last of the two handles deletes it when the scope closes.
        KuSharedData<Tracked> owner(new Tracked, true);
        KuConstSharedData<Tracked> copy(owner);
        EXPECT_EQ(Tracked::alive, 1);
    }
    EXPECT_EQ(Tracked::alive, 0);

    Tracked outside;
    {
        // Not owned: the handles never delete outside, so alive is still 1 afterwards.
        KuSharedData<Tracked> borrower(&outside, false);
        KuSharedData<Tracked> copy(borrower);
        EXPECT_EQ(copy.get(), &outside);
    }
    EXPECT_EQ(Tracked::alive, 1); // still there

    // A derived object is deleted through the virtual destructor.
    DerivedTracked::derivedDestroyed = 0;
    { KuConstSharedData<Tracked> lock(new DerivedTracked, true); }
    EXPECT_EQ(DerivedTracked::derivedDestroyed, 1);
}

TEST(KuSharedData, AssignmentAndEmptyHandles)
{
    KuSharedData<Record> a;
    KuSharedData<Record> b;
    a->value = 7;
    b = a;
    EXPECT_EQ(b->value, 7);
    EXPECT_EQ(a.getRefCount(), 2u);
    KuSharedData<Record>& self = b; // assigned to itself through a second name
    // Self-assignment leaves the count unchanged at 2.
    b = self;
    EXPECT_EQ(a.getRefCount(), 2u);

    KuSharedData<Record> empty(nullptr, false);
    EXPECT_EQ(empty.get(), nullptr);
    KuSharedData<Record> emptyCopy(empty);
    // detach on a null handle keeps it null.
    emptyCopy.detach();
    EXPECT_EQ(emptyCopy.get(), nullptr);
    // b lets go of a's object, so a's count drops back to 1.
    b = empty;
    EXPECT_EQ(a.getRefCount(), 1u);
}
