// Singletons, the destroy list and the library initialisation count.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ModuleLoader.h"
#include "foundation/SingleInstance.h"
#include "support/TestSupport.h"

namespace {

std::vector<std::string> g_destroyed;
// Atomic because probes may be constructed on racing threads.
std::atomic<int> g_constructed{0};

// Each N makes a separate type and so a separate singleton, and the destructor's entry tells which
// one was destroyed.
template <int N>
struct Probe {
    explicit Probe(int value = 0) : value(value) {
        ++g_constructed;
        // Yielding inside the constructor gives the other threads a chance to ask for the instance
        // while it is still being built.
        std::this_thread::yield();
    }
    ~Probe() { g_destroyed.push_back("P" + std::to_string(N)); }
    int value;
};

struct Throws {
    Throws() { throw std::runtime_error("no"); }
};

class SingletonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the resets, since destroying leftover probes adds entries to
        // g_destroyed.
        Base::DestroyAllInstances();
        g_destroyed.clear();
        g_constructed = 0;
    }
    void TearDown() override { Base::DestroyAllInstances(); }
};

TEST_F(SingletonTest, OneInstancePerTypeUnderRacingThreads) {
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the vector needs no lock; it is read after the
    // joins.
    std::vector<Probe<1>*> seen(16, nullptr);
    std::atomic<bool> go{false};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            // Threads spin here until all 16 exist, so their first calls to Instance fall close
            // together.
            while (!go.load()) {
            }
            seen[static_cast<size_t>(i)] = Base::single_instance<Probe<1>>::Instance(i);
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (Probe<1>* p : seen) EXPECT_EQ(seen[0], p);
    EXPECT_EQ(1, g_constructed.load());
    EXPECT_EQ(1u, Base::DestroyListSize());
}

TEST_F(SingletonTest, ArgumentsCountOnlyOnCreation) {
    EXPECT_EQ(5, Base::single_instance<Probe<1>>::Instance(5)->value);
    EXPECT_EQ(5, Base::single_instance<Probe<1>>::Instance(9)->value);
}

TEST_F(SingletonTest, TeardownIsNewestFirstAndRecreationWorks) {
    Base::single_instance<Probe<1>>::Instance();
    Probe<2>* b = Base::single_instance<Probe<2>>::Instance();
    Base::single_instance<Probe<3>>::Instance();
    EXPECT_EQ(3u, Base::DestroyListSize());
    Base::DestroyAllInstances();
    EXPECT_EQ((std::vector<std::string>{"P3", "P2", "P1"}), g_destroyed);
    EXPECT_EQ(0u, Base::DestroyListSize());
    // Peek reports null for a destroyed instance and does not create a new one.
    EXPECT_EQ(nullptr, Base::single_instance<Probe<2>>::Peek());

    Probe<2>* again = Base::single_instance<Probe<2>>::Instance(4);
    EXPECT_NE(nullptr, again);
    EXPECT_EQ(4, again->value);
    EXPECT_EQ(1u, Base::DestroyListSize());
    (void)b;
}

TEST_F(SingletonTest, ThrowingConstructorLeavesNoTrace) {
    EXPECT_THROW(Base::single_instance<Throws>::Instance(), std::runtime_error);
    EXPECT_EQ(nullptr, Base::single_instance<Throws>::Peek());
    EXPECT_EQ(0u, Base::DestroyListSize());
    // The lock was let go: a second attempt runs the constructor again.
    EXPECT_THROW(Base::single_instance<Throws>::Instance(), std::runtime_error);
}

TEST_F(SingletonTest, LibraryCountTearsDownAtZeroOnly) {
    const int32_t base = Base::LibraryRefCount();
    // The test reaches zero through two AddRef and two Release calls, which works only if the
    // count starts at zero.
    ASSERT_EQ(0, base);
    Base::single_instance<Probe<1>>::Instance();
    Base::single_instance<Probe<2>>::Instance();
    const std::string lib = zvtest::SdkDir() + "/libcorvex.so";
    ASSERT_NE(nullptr, Base::OpenLibrary(lib.c_str()));
    // The number is saved rather than assumed to be 1, because other libraries may be open too.
    const size_t open = Base::OpenLibraryCount();

    Base::LibraryAddRef();
    Base::LibraryAddRef();
    // The count goes from 2 to 1, so the singletons and the opened library must survive.
    Base::LibraryRelease();
    EXPECT_NE(nullptr, Base::single_instance<Probe<1>>::Peek());
    EXPECT_NE(nullptr, Base::single_instance<Probe<2>>::Peek());
    EXPECT_EQ(open, Base::OpenLibraryCount());

    // The count reaches 0 here: singletons go newest first and the open libraries are closed.
    Base::LibraryRelease();
    EXPECT_EQ(0, Base::LibraryRefCount());
    EXPECT_EQ(nullptr, Base::single_instance<Probe<1>>::Peek());
    EXPECT_EQ(nullptr, Base::single_instance<Probe<2>>::Peek());
    EXPECT_EQ((std::vector<std::string>{"P2", "P1"}), g_destroyed);
    EXPECT_EQ(0u, Base::OpenLibraryCount());
}

}  // namespace
