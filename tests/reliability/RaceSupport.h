// What the lifecycle tables share: the rounds of a timing row, two threads
// raced once per round, and a fixture that holds the product loaded from the
// SDK root beside the stand-ins, with the host program's configuration.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityHost.h"

namespace zvreliab {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSlowdown = 8;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

// Rounds of a timing row: `base` in a plain build, fewer under a sanitizer
// (which finds a fault in far fewer rounds); ZV_LIFECYCLE_ROUNDS sets them.
inline int Rounds(int base) {
    const char* text = std::getenv("ZV_LIFECYCLE_ROUNDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    if (n > 0) return n;
    return base / kSlowdown > 20 ? base / kSlowdown : 20;
}

// Runs `a` once and `b` over and over on two threads that start together,
// once per round: `b` is called until `a` has returned, and once more after
// that, so that its calls cover every moment of `a`. `before` (if any) runs
// alone ahead of each round. The rounds stop at the first failure.
inline void RaceRounds(int rounds, const std::function<void(int)>& before, const std::function<void(int)>& a,
                       const std::function<void(int)>& b) {
    for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
        if (before) before(round);
        std::atomic<int> ready{0};
        std::atomic<bool> aDone{false};
        auto start = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::thread first([&] {
            start();
            a(round);
            aDone.store(true);
        });
        std::thread second([&] {
            start();
            bool last = false;
            do {
                last = aDone.load();
                b(round);
            } while (!last && !::testing::Test::HasFailure());
        });
        first.join();
        second.join();
    }
}

inline const char* KindName(const GUID& kind) { return kind == CLSID_PLXScanner ? "cloud" : "engine"; }

// A table of rows over the product loaded from the build's SDK root. The
// stand-ins stay loaded (to the end of the process), so that their counters
// and journals can be read between rounds and their knobs hold while the
// product comes and goes. `BeforeUnload` runs ahead of the product's dlclose.
template <class Row>
class LoadedProductTable : public ::testing::TestWithParam<Row> {
public:
    // A scanner object of the kind, not initialised; null when it cannot be made.
    Base::CSmartPtr<IZvScanner> Make(const GUID& kind) {
        Base::CSmartPtr<IZvScanner> scanner;
        void* out = nullptr;
        if (m_create(&kind, &out) == S_OK && out != nullptr) scanner.Attach(static_cast<IZvScanner*>(out));
        if (scanner && kind == CLSID_PLXScanner) scanner->SetScannerId(7);
        return scanner;
    }
    IConfigNode* Section(const GUID& kind) { return kind == CLSID_PLXScanner ? m_cloud.Get() : m_engine.Get(); }
    HRESULT Init(IZvScanner* scanner, const GUID& kind) { return scanner->Initialize(Section(kind)); }

    CreateFn m_create = nullptr;
    std::vector<std::string> m_files;

protected:
    void SetUp() override {
        for (const char* library : {"modules/libbase.so", "modules/libcloudservice.so", "engine/libengine.so"}) {
            ASSERT_NE(nullptr, dlopen((zvtest::SdkDir() + "/" + library).c_str(), RTLD_NOW | RTLD_LOCAL)) << dlerror();
        }
        m_product = dlopen(ProductPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, m_product) << dlerror();
        m_create = reinterpret_cast<CreateFn>(dlsym(m_product, "CreateZORObject"));
        ASSERT_NE(nullptr, m_create);
        m_config = HostConfig();
        ASSERT_TRUE(m_config);
        ASSERT_EQ(S_OK, m_config->GetChild(L"cloud", &m_cloud));
        ASSERT_EQ(S_OK, m_config->GetChild(L"engine", &m_engine));
        m_files = SampleFiles();
        ASSERT_GE(m_files.size(), 10u);
    }
    void TearDown() override {
        m_cloud = nullptr;
        m_engine = nullptr;
        m_config = nullptr;
        if (m_product != nullptr) {
            BeforeUnload();
            EXPECT_EQ(0, dlclose(m_product));
        }
    }
    virtual void BeforeUnload() {}

private:
    void* m_product = nullptr;
    Base::CSmartPtr<IConfigNode> m_config;
    Base::CSmartPtr<IConfigNode> m_cloud;
    Base::CSmartPtr<IConfigNode> m_engine;
};

}  // namespace zvreliab
