// Test access to the stand-in cloud-service module: loads it from the SDK
// root with dlopen and wraps its factory, control surface and journal.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ICloudService.h"
#include "foundation/ZORObject.h"
#include "support/TestSupport.h"

namespace cstest {

using CreateFn = HRESULT (*)(const GUID*, void**);
using ControlFn = long (*)(const char*, long);
using LoadVerdictsFn = long (*)(const char*);
using JournalCountFn = long (*)();
using JournalEntryFn = long (*)(long, char*, long);

// Cast from unsigned because the value has its top bit set, the bit that marks an HRESULT as a
// failure.
constexpr HRESULT kKnobFail = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x8000FFFFu);

// The module, loaded once per process and never unloaded.
struct CloudModule {
    // Everything starts null, so after a failed load each pointer can be tested before use, as
    // CloudModuleTest::SetUp does.
    void* handle = nullptr;
    CreateFn create = nullptr;
    ControlFn control = nullptr;
    LoadVerdictsFn loadVerdicts = nullptr;
    JournalCountFn journalCount = nullptr;
    JournalEntryFn journalEntry = nullptr;

    static std::string Path() { return zvtest::SdkDir() + "/modules/libcloudservice.so"; }

    // The function-local static runs Load on the first call, once even with several threads. A
    // failed load is kept too: later calls return the same null members and do not try again.
    static CloudModule& Get() {
        static CloudModule module = Load();
        return module;
    }

private:
    static CloudModule Load() {
        CloudModule m;
        // RTLD_NOW resolves the library's undefined functions here, so an unresolved one gives a
        // null handle now instead of stopping a later call.
        m.handle = dlopen(Path().c_str(), RTLD_NOW);
        if (m.handle == nullptr) return m;
        // dlsym gives null for a name the library does not export. Load does not check for that,
        // so each pointer needs its own test before the first call.
        m.create = reinterpret_cast<CreateFn>(dlsym(m.handle, "CreateZORObject"));
        m.control = reinterpret_cast<ControlFn>(dlsym(m.handle, "zvsdk_cloud_control"));
        m.loadVerdicts = reinterpret_cast<LoadVerdictsFn>(dlsym(m.handle, "zvsdk_cloud_load_verdicts"));
        m.journalCount = reinterpret_cast<JournalCountFn>(dlsym(m.handle, "zvsdk_cloud_journal_count"));
        m.journalEntry = reinterpret_cast<JournalEntryFn>(dlsym(m.handle, "zvsdk_cloud_journal_entry"));
        return m;
    }
};

// Calls through the pointer without testing it, so the module must be loaded and its control
// symbol found first.
inline long Control(const char* key, long value = 0) { return CloudModule::Get().control(key, value); }

template <class T>
HRESULT Make(const GUID& classId, Base::CSmartPtr<T>& out) {
    // The factory writes the new object's pointer straight through the address of the smart
    // pointer. NewBundle and NewArray pass one that is still empty.
    return CloudModule::Get().create(&classId, reinterpret_cast<void**>(&out));
}

inline Base::CSmartPtr<IASBundle> NewBundle() {
    Base::CSmartPtr<IASBundle> bundle;
    // EXPECT, not ASSERT: a fatal assertion returns without a value and so cannot stand in a
    // function that returns one. On failure the test goes on with whatever the pointer holds.
    EXPECT_EQ(S_OK, Make(CLSID_CSBundle, bundle));
    return bundle;
}

inline Base::CSmartPtr<IASBundleArray> NewArray() {
    Base::CSmartPtr<IASBundleArray> array;
    EXPECT_EQ(S_OK, Make(CLSID_CSBundleArray, array));
    return array;
}

inline std::vector<std::string> Journal() {
    CloudModule& m = CloudModule::Get();
    std::vector<std::string> entries;
    const long count = m.journalCount();
    for (long i = 0; i < count; ++i) {
        // With no buffer the call only reports the text's length, which does not count the
        // terminator.
        const long length = m.journalEntry(i, nullptr, 0);
        // One extra char gives the module room for the terminator; the resize below drops it
        // again. For "abc" the length is 3, the buffer 4 and the final text 3.
        std::string text(static_cast<size_t>(length) + 1, '\0');
        m.journalEntry(i, &text[0], length + 1);
        text.resize(static_cast<size_t>(length));
        entries.push_back(text);
    }
    return entries;
}

// Typed readers over any bundle; the defaults mark a missing value.
inline int32_t Int32Of(IASBundle* b, const char* key, int32_t missing = -99999) {
    // A stored -99999 looks the same as a missing key, so pass another default if a test uses that
    // number.
    int32_t v = 0;
    return b->GetInt32(key, &v) == S_OK ? v : missing;
}

inline std::string StringOf(IASBundle* b, const char* key, const std::string& missing = "<none>") {
    uint32_t size = 0;
    // The size query must answer S_MOREDATA. Any other answer, such as for a key that is absent or
    // of another type, yields the default.
    if (b->GetString(key, nullptr, &size) != S_MOREDATA) return missing;
    std::string text(size, '\0');
    if (b->GetString(key, &text[0], &size) != S_OK) return missing;
    text.resize(size - 1);
    return text;
}

inline std::wstring WStringOf(IASBundle* b, const char* key, const std::wstring& missing = L"<none>") {
    uint32_t size = 0;
    if (b->GetWString(key, nullptr, &size) != S_MOREDATA) return missing;
    // GetWString measures in bytes, the string in characters. With a 4-byte wchar_t, L"ab" reports
    // 12 bytes, giving 3 characters here and 2 once the terminator is cut.
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (b->GetWString(key, &text[0], &size) != S_OK) return missing;
    text.resize(size / sizeof(wchar_t) - 1);
    return text;
}

// The bundle's keys from GetKeys, in order.
inline std::vector<std::string> KeysOf(IASBundle* b) {
    int size = 0;
    std::vector<std::string> keys;
    if (b->GetKeys(nullptr, &size) != S_MOREDATA) return keys;
    std::string buffer(static_cast<size_t>(size), '\0');
    if (b->GetKeys(&buffer[0], &size) != S_OK) return keys;
    // The keys lie one after another, each with its own terminator, and an empty key ends the
    // list. For "a\0bc\0\0" the loop reads "a" at 0 and "bc" at 2, then stops at 5.
    for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
        keys.emplace_back(buffer.c_str() + at);
        at += keys.back().size() + 1;
    }
    return keys;
}

// A caller-side array whose items may be null, as the interface allows.
class TestArray : public IASBundleArray {
public:
    // The counts are constant and nothing is ever deleted here: the test owns the array and must
    // keep it alive while others use it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    uint32_t GetCount() override { return static_cast<uint32_t>(items.size()); }
    HRESULT Add(IASBundle* bundle) override {
        // Stores the bare pointer without AddRef, so a bundle must outlive its place in the array.
        items.push_back(bundle);
        return S_OK;
    }
    // Null can mean an index past the end or an item that is null; compare with GetCount to tell
    // them apart.
    IASBundle* GetItem(uint32_t index) override { return index < items.size() ? items[index] : nullptr; }
    std::vector<IASBundle*> items;
};

// Puts the module back in its plain state around every test.
class CloudModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, CloudModule::Get().handle) << dlerror();
        ASSERT_NE(nullptr, CloudModule::Get().create);
        ASSERT_NE(nullptr, CloudModule::Get().control);
        ASSERT_NE(nullptr, CloudModule::Get().loadVerdicts);
        ASSERT_NE(nullptr, CloudModule::Get().journalCount);
        ASSERT_NE(nullptr, CloudModule::Get().journalEntry);
        // Comes after the assertions because Control calls through one of the pointers they check.
        Control("reset");
    }
    void TearDown() override { Control("reset"); }
};

}  // namespace cstest
