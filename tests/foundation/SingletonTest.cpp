// Singletons, the destroy list and the library initialisation count.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloudscan/BlackSignHelper.h"
#include "cloudscan/PLXLoader.h"
#include "cloudscan/PLXSettings.h"
#include "enginescan/YAKLoader.h"
#include "foundation/ModuleLoader.h"
#include "foundation/ModuleServices.h"
#include "foundation/SingleInstance.h"
#include "rules/LocalRuleLoader.h"
#include "support/TestSupport.h"

namespace {

// This list has no lock: probes are destroyed on the test's own thread. The construction count
// below is atomic because constructors may run on racing threads.
std::vector<std::string> g_destroyed;
std::atomic<int> g_constructed{0};

// Each N is a type of its own and so has its own singleton, which lets a test tell instances apart
// by name.
template <int N>
struct Probe {
    explicit Probe(int value = 0) : value(value) {
        ++g_constructed;
        // Giving up the processor in the middle of construction widens the window in which a
        // second thread could start another instance.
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
    // Singletons outlive a test, so leftovers go first. Their destructors write to g_destroyed,
    // which is why the list is cleared after the teardown and not before it.
    void SetUp() override {
        Base::DestroyAllInstances();
        g_destroyed.clear();
        g_constructed = 0;
    }
    void TearDown() override { Base::DestroyAllInstances(); }
};

TEST_F(SingletonTest, OneInstancePerTypeUnderRacingThreads) {
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts, so each thread writes its own element
    // and no lock is needed.
    std::vector<Probe<1>*> seen(16, nullptr);
    std::atomic<bool> go{false};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            // The threads spin here until all of them have been started, so that they reach
            // Instance at nearly the same time.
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

// Creation order is P1, P2, P3 and destruction runs backwards, so an instance may still use those
// created before it while it is being destroyed.
TEST_F(SingletonTest, TeardownIsNewestFirstAndRecreationWorks) {
    Base::single_instance<Probe<1>>::Instance();
    Probe<2>* b = Base::single_instance<Probe<2>>::Instance();
    Base::single_instance<Probe<3>>::Instance();
    EXPECT_EQ(3u, Base::DestroyListSize());
    Base::DestroyAllInstances();
    EXPECT_EQ((std::vector<std::string>{"P3", "P2", "P1"}), g_destroyed);
    EXPECT_EQ(0u, Base::DestroyListSize());
    EXPECT_EQ(nullptr, Base::single_instance<Probe<2>>::Peek());

    // A new object may land at the old address, so the value 4, not a comparison of pointers,
    // shows that the constructor ran again.
    Probe<2>* again = Base::single_instance<Probe<2>>::Instance(4);
    EXPECT_NE(nullptr, again);
    EXPECT_EQ(4, again->value);
    EXPECT_EQ(1u, Base::DestroyListSize());
    (void)b;
}

// An instance whose constructor throws is neither published to Peek nor put on the destroy list,
// so a teardown never meets a half-built object.
TEST_F(SingletonTest, ThrowingConstructorLeavesNoTrace) {
    EXPECT_THROW(Base::single_instance<Throws>::Instance(), std::runtime_error);
    EXPECT_EQ(nullptr, Base::single_instance<Throws>::Peek());
    EXPECT_EQ(0u, Base::DestroyListSize());
    // The lock was let go: a second attempt runs the constructor again.
    EXPECT_THROW(Base::single_instance<Throws>::Instance(), std::runtime_error);
}

TEST_F(SingletonTest, LibraryCountTearsDownAtZeroOnly) {
    const int32_t base = Base::LibraryRefCount();
    // The test needs to start from 0, because otherwise the second release below would not bring
    // the count to the point of teardown.
    ASSERT_EQ(0, base);
    Base::single_instance<Probe<1>>::Instance();
    Base::single_instance<Probe<2>>::Instance();
    const std::string lib = zvtest::SdkDir() + "/libcorvex.so";
    ASSERT_NE(nullptr, Base::OpenLibrary(lib.c_str()));
    // The number is remembered instead of being assumed to be 1, since earlier tests may have left
    // other libraries open.
    const size_t open = Base::OpenLibraryCount();

    Base::LibraryAddRef();
    Base::LibraryAddRef();
    // The count goes from 2 to 1, so both instances and the open libraries must survive.
    Base::LibraryRelease();
    EXPECT_NE(nullptr, Base::single_instance<Probe<1>>::Peek());
    EXPECT_NE(nullptr, Base::single_instance<Probe<2>>::Peek());
    EXPECT_EQ(open, Base::OpenLibraryCount());

    // Now it goes from 1 to 0, which destroys the instances, newest first, and closes the
    // libraries.
    Base::LibraryRelease();
    EXPECT_EQ(0, Base::LibraryRefCount());
    EXPECT_EQ(nullptr, Base::single_instance<Probe<1>>::Peek());
    EXPECT_EQ(nullptr, Base::single_instance<Probe<2>>::Peek());
    EXPECT_EQ((std::vector<std::string>{"P2", "P1"}), g_destroyed);
    EXPECT_EQ(0u, Base::OpenLibraryCount());
}

// The library's services are each one process-wide object that the destroy
// list owns: every caller on every thread gets the same one, the teardown
// destroys it, and the next use makes a new one.
struct ServiceAccess {
    // Results are passed as const void*, so that services of unrelated types fit into one table
    // and one loop.
    const char* name;
    const void* (*get)();
    const void* (*peek)();
};

// The getter is a template argument, so the lambdas capture nothing and can convert to the plain
// function pointers of ServiceAccess.
template <class T, T* (*Get)()>
ServiceAccess Service(const char* name) {
    return {name, [] { return static_cast<const void*>(Get()); },
            [] { return static_cast<const void*>(Base::single_instance<T>::Peek()); }};
}

TEST_F(SingletonTest, ServicesAreOneObjectEachUntilTheTeardown) {
    const ServiceAccess services[] = {
        Service<CPLXLoader, &CPLXLoader::GetInstance>("CPLXLoader"),
        Service<CPLXSettings, &CPLXSettings::GetInstance>("CPLXSettings"),
        Service<CLocalRuleLoader, &CLocalRuleLoader::GetInstance>("CLocalRuleLoader"),
        Service<CBlackSignHelper, &CBlackSignHelper::GetInstance>("CBlackSignHelper"),
        Service<CYAKLoader, &CYAKLoader::GetInstance>("CYAKLoader"),
        Service<CPublicHelper, &CPublicHelper::Instance>("CPublicHelper"),
    };
    for (const ServiceAccess& service : services) {
        SCOPED_TRACE(service.name);
        // If the service already existed, the threads would only fetch it and the race to create
        // it would go untested.
        ASSERT_EQ(nullptr, service.peek());
        std::vector<const void*> seen(8, nullptr);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&, i] {
                // No thread goes on until all eight have counted themselves in, so that the first
                // calls of the getter overlap.
                ready.fetch_add(1);
                while (ready.load() < static_cast<int>(seen.size())) std::this_thread::yield();
                seen[i] = service.get();
            });
        }
        for (std::thread& t : threads) t.join();
        for (const void* p : seen) EXPECT_EQ(seen[0], p);
        EXPECT_EQ(seen[0], service.peek());
        EXPECT_EQ(seen[0], service.get());
        Base::DestroyAllInstances();
        EXPECT_EQ(nullptr, service.peek()) << "the teardown left it";
        // This call makes a fresh object after the teardown, and the last DestroyAllInstances
        // removes it so that nothing is left for the next service.
        EXPECT_NE(nullptr, service.get());
        EXPECT_EQ(service.get(), service.peek());
        Base::DestroyAllInstances();
    }
}

}  // namespace
