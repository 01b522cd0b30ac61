/*
 * Tests the texts and dynamic types of the KxBase exception family, the single default stack
 * walker, and recursive locking with KuMutex, KuRecursiveMutex and KuScopedLock. The lock tests
 * let a second thread try for the lock while ownership is still held, wait 30 ms, and then check
 * that it has not got through.
 */
#include "foundation/core/kxbase.h"
#include "foundation/core/kumutex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct CountingWalker : KuStackWalkerBaseWin32
{
    int captures = 0;
    void captureCurrent() override { ++captures; }
};

KX_DECLARE_EXCEPTION(KxTestError, KxBase);

} // namespace

TEST(KxBase, FileErrorTexts)
{
    KxFileError withName("cannot open", "a.ini");
    // With a file name, the message gets ", file" and the name in double quotes appended.
    EXPECT_STREQ(withName.what(), "cannot open, file \"a.ini\"");
    EXPECT_EQ(withName.fileName(), "a.ini");
    KxFileError alone("cannot open");
    EXPECT_STREQ(alone.what(), "cannot open");
    EXPECT_EQ(alone.fileName(), "");
}

TEST(KxBase, CopyKeepsMessageAndDerivedIdentity)
{
    KxTestError original("KuThing::doIt went wrong");
    KxTestError copy(original);
    EXPECT_STREQ(copy.what(), "KuThing::doIt went wrong");
    try {
        throw copy;
    } catch (const KxBase& e) {
        // The copy is thrown and caught through a base reference; the dynamic_cast shows that it
        // kept its derived type.
        EXPECT_NE(dynamic_cast<const KxTestError*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "KuThing::doIt went wrong");
    }
}

// main() catches a failed assertion apart from every other failure, before std::exception.
TEST(KxBase, AssertIsItsOwnKindOfKxBase)
{
    const auto kind = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const KxAssert& e) {
            return std::string("assert: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
        return "none";
    };
    EXPECT_EQ(kind([] { throw KxAssert("KuThing::check broken invariant"); }),
              "assert: KuThing::check broken invariant");
    EXPECT_EQ(kind([] { throw KxBase("KuThing::read bad input"); }), "other: KuThing::read bad input");
    static_assert(std::is_base_of_v<KxBase, KxAssert>);
}

TEST(KxBase, EnumStringMapperText)
{
    KxEnumStringMapper e("kip::eColorFormat");
    EXPECT_STREQ(e.what(), "No string found in kip::eColorFormat");
}

TEST(KxBase, DefaultWalkerIsOneInstance)
{
    EXPECT_NE(kuGetStackWalker(), nullptr);
    EXPECT_EQ(kuGetStackWalker(), kuGetStackWalker());
}

TEST(KuMutex, RecursiveLockBlocksOtherThreadUntilFullyReleased)
{
    KuMutex m;
    m.lock();
    m.lock();
    std::atomic<bool> got{false};
    std::thread t([&] {
        m.lock();
        got = true;
        m.unlock();
    });
    // The wait gives the thread time to block on the lock; the check depends on that timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got);
    m.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got) << "one level of ownership is still held";
    // The second unlock balances the second lock, and only then can the thread take the mutex.
    m.unlock();
    t.join();
    EXPECT_TRUE(got);
}

TEST(KuScopedLock, NestedOnRecursiveMutexKeepsOuterHold)
{
    KuRecursiveMutex m;
    m.lock();
    {
        // Releasing the inner scoped lock drops one level only, so the outer lock() still holds
        // the mutex.
        KuScopedLock inner(&m);
    }
    std::atomic<bool> got{false};
    std::thread t([&] {
        KuScopedLock l(&m);
        got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got);
    m.unlock();
    t.join();
    EXPECT_TRUE(got);
    KuScopedLock none(nullptr); // a null lock does nothing on either end
}
