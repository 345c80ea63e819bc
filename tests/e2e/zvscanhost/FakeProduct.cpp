// A stand-in product library for the host program's tests: CreateZORObject makes an engine scanner that
// initialises, hands out one kind of scan instance and answers every Scan with ZVTEST_SCAN_ANSWER
// (decimal, default 0x80004001). Nothing is scanned.
#include <cstdlib>
#include <cstring>

#include "IZvScanner.h"
#include "zvids.h"

namespace {

// Gives the host one scanner object with static storage, reached through the exported factory at
// the end. The scanner lends out the single scan instance it holds as a member, and that instance
// reads the environment on each Scan, so whoever starts the process chooses the answer. Neither
// object has state that changes, and nothing is allocated or freed. Text without a leading number
// is read as 0.
int ScanAnswer() {
    const char* text = std::getenv("ZVTEST_SCAN_ANSWER");
    return text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : static_cast<int>(0x80004001u);
}

class FakeInstance final : public IZvScanInstance {
public:
    // The instance is a member of g_scanner, so the count is a constant and Release never destroys
    // it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    HRESULT SetOption(const wchar_t*, void*) override { return S_OK; }
    HRESULT Reserved4(void*, void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT PreScan(IZvScanItem*, int* action) override {
        *action = 0;
        return S_OK;
    }
    int Scan(IZvScanItem**, int) override { return ScanAnswer(); }
    int Handle(IZvScanItem**, int) override { return 1; }
};

class FakeScanner final : public IZvScanner {
public:
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    HRESULT SetOption(const wchar_t*, void*) override { return S_OK; }
    HRESULT Reserved4(void*, void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Initialize(IConfigNode*) override { return S_OK; }
    HRESULT Uninitialize() override { return S_OK; }
    int SetSecurityLevel(int) override { return 0; }
    int SetScannerId(int) override { return 0; }
    HRESULT Reserved12(bool) override { return E_NOTIMPL; }
    HRESULT Reserved13(int, int) override { return E_NOTIMPL; }
    int PreCreateInstances(int) override { return 0; }
    // Every call lends the same instance, so two calls give equal pointers and ReleaseInstance has
    // nothing to undo.
    int AcquireInstance(IZvScanInstance** out) override {
        *out = &m_instance;
        return 1;
    }
    int ReleaseInstance(IZvScanInstance*) override { return 0; }
    HRESULT ReloadVirusLibrary() override { return S_OK; }
    HRESULT SetHostObject1(void*) override { return S_OK; }
    HRESULT SetHostObject2(void*) override { return S_OK; }
    int GetScannerId() override { return 2; }
    int GetSecurityLevel() override { return 5; }
    HRESULT GetClassIdString(wchar_t*, uint32_t*) override { return E_NOTIMPL; }
    HRESULT Reserved23(void*) override { return E_NOTIMPL; }
    HRESULT Reserved24(void*) override { return E_NOTIMPL; }

private:
    FakeInstance m_instance;
};

FakeScanner g_scanner;

}  // namespace

// C linkage and default visibility keep the plain name open to dlsym, even in a build that hides
// symbols. *out is written only on success; both refusals leave it as it was. The cast to
// IZvScanner comes before the pointer turns into void*, because a caller can only cast back to the
// type that was stored.
extern "C" __attribute__((visibility("default"))) HRESULT CreateZORObject(const GUID* classId, void** out) {
    if (classId == nullptr || out == nullptr) return E_INVALIDARG;
    if (!IsEqualGUID(*classId, CLSID_YAKScanner)) return E_NOINTERFACE;
    *out = static_cast<IZvScanner*>(&g_scanner);
    return S_OK;
}
