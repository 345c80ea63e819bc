// The engine scanner over the loader and the stand-in engine: options, the
// configuration it reads, the engine options it sends, the threat filter,
// unloading and reloading, two scanners sharing the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "YakSupport.h"
#include "enginescan/YAKLoader.h"
#include "enginescan/YAKScanInstance.h"
#include "enginescan/YAKScanner.h"
#include "host/kit/HostScanItem.h"

namespace {

using yaktest::EngineControl;

// A scanner made as the class factory makes it, released at the end.
Base::CSmartPtr<IZvScanner> MakeScanner(CYAKScanner** raw = nullptr) {
    // CreateInstance hands out the first reference and QueryInterface adds the second. The local
    // pointer drops its own on return, so the returned smart pointer alone keeps the scanner
    // alive. The pointer stored in raw takes no reference and is valid only as long as that smart
    // pointer, or another holder, lives.
    Base::CSmartPtr<ISmartUnknown> unknown;
    EXPECT_EQ(S_OK, CYAKScanner::CreateInstance(&unknown));
    Base::CSmartPtr<IZvScanner> scanner;
    unknown->QueryInterface(&CLSID_YAKScanner, reinterpret_cast<void**>(&scanner));
    if (raw != nullptr) *raw = static_cast<CYAKScanner*>(scanner.Get());
    return scanner;
}

// The seclevel element is left out when the second argument is empty. ParamsXml("", Level("5",
// "7")) gives an engine element holding just a seclevel with one level entry. Text goes in
// unescaped, so names and values must not hold quotes or markup characters.
std::string ParamsXml(const std::string& params, const std::string& seclevel = "") {
    return "<engine>" + params + (seclevel.empty() ? "" : "<seclevel>" + seclevel + "</seclevel>") + "</engine>";
}

std::string Param(const std::string& name, const std::string& value) {
    return "<param name=\"" + name + "\" value=\"" + value + "\"/>";
}

std::string Level(const std::string& level, const std::string& value) {
    return "<param level=\"" + level + "\" value=\"" + value + "\"/>";
}

// Gives each test a scanner that is made but not yet initialised, with the engine's knobs reset.
// The engine, the loader and the unloading flag belong to the process, so what a test leaves in
// them reaches the next one unless it is undone.
class YakScanner : public ::testing::Test {
protected:
    void SetUp() override {
        // EngineControl calls this pointer without a check, so it has to be tested before the
        // first call.
        ASSERT_NE(nullptr, yaktest::Engine::Get().control);
        EngineControl("reset");
        scanner = MakeScanner(&raw);
    }
    void TearDown() override {
        // Must come before the smart pointer is cleared, since raw points into the object that
        // pointer keeps alive.
        if (raw->IsInitialized()) scanner->Uninitialize();
        scanner = nullptr;
        // A flag left set would make AcquireInstance answer 3 in later tests, even on new
        // scanners.
        if (CYAKScanner::IsDefinitionsUnloading()) {
            // Clears the process-wide flag through a scanner of its own.
            auto other = MakeScanner();
            auto config = yaktest::Config(ParamsXml(""));
            // ReloadVirusLibrary is refused on a scanner that is not initialised, so the helper
            // scanner has to be initialised before it can clear the flag.
            if (other->Initialize(config.Get()) == S_OK) {
                other->ReloadVirusLibrary();
                other->Uninitialize();
            }
        }
        EngineControl("reset");
    }

    // Same object as scanner below, seen as the concrete class for the getters that the interface
    // lacks. Holds no reference.
    CYAKScanner* raw = nullptr;
    Base::CSmartPtr<IZvScanner> scanner;
};

TEST_F(YakScanner, ZeroFilledStorageReadsTheInitialValues) {
    alignas(CYAKScanner) unsigned char storage[sizeof(CYAKScanner)];
    // The storage is filled with 0xAB first, so a member that construction left unset would show
    // as garbage such as 0xABABABAB instead of the 0, -1 or 5 expected below.
    std::memset(storage, 0xAB, sizeof(storage));
    auto* fresh = new (storage) CYAKScanner();
    EXPECT_FALSE(fresh->IsInitialized());
    EXPECT_EQ(nullptr, fresh->GetHostObject1());
    EXPECT_EQ(nullptr, fresh->GetHostObject2());
    EXPECT_TRUE(fresh->GetEnginePath().empty());
    EXPECT_TRUE(fresh->GetSecLevelLists().empty());
    EXPECT_EQ(5, fresh->GetSecurityLevel());
    EXPECT_FALSE(fresh->NeedWriteSafeResult());
    // For these four switches -1 means not configured, which keeps them apart from a configured 0.
    EXPECT_EQ(-1, fresh->GetMpScan());
    EXPECT_EQ(-1, fresh->GetPePua());
    EXPECT_EQ(-1, fresh->GetPeHeuristic());
    EXPECT_EQ(-1, fresh->GetDllSideLoading());
    EXPECT_EQ(0u, fresh->GetPackExtractMaxFileSize());
    EXPECT_FALSE(fresh->IsThreatTypeFiltered(0));
    EXPECT_EQ(0u, fresh->IdleCount());
    // Placement new took no heap memory, so the destructor is called by hand and nothing is
    // deleted.
    fresh->~CYAKScanner();

    alignas(CYAKScanInstance) unsigned char instanceStorage[sizeof(CYAKScanInstance)];
    std::memset(instanceStorage, 0xAB, sizeof(instanceStorage));
    auto* instance = new (instanceStorage) CYAKScanInstance(raw);
    EXPECT_EQ(raw, instance->GetOwner());
    // A bare constructed instance starts at zero references; whoever takes it has to add the first
    // one.
    EXPECT_EQ(0u, instance->RefCount());
    EXPECT_EQ(0u, instance->GetPackageLevels());
    EXPECT_EQ(0u, instance->GetPackageContinue());
    EXPECT_EQ(0u, instance->GetPackageScanWithHandle());
    EXPECT_EQ(0u, instance->GetOnlyRepair());
    EXPECT_EQ(0u, instance->GetHandleByPath());
    EXPECT_FALSE(instance->HasControlState());
    EXPECT_FALSE(instance->HasHandleState());
    EXPECT_FALSE(instance->HasFileTypeJudge());
    instance->~CYAKScanInstance();
}

TEST_F(YakScanner, FixedAnswers) {
    EXPECT_EQ(2, scanner->GetScannerId());
    // The setter refuses: it returns -1 and the id stays 2.
    EXPECT_EQ(static_cast<int>(0xFFFFFFFFu), scanner->SetScannerId(7));
    EXPECT_EQ(2, scanner->GetScannerId());
    // The level is fixed as well. The call answers with 5, the level in force, and not with the 3
    // it was given.
    EXPECT_EQ(5, scanner->SetSecurityLevel(3));
    EXPECT_EQ(5, scanner->GetSecurityLevel());
    int host = 0;
    EXPECT_EQ(S_OK, scanner->SetHostObject1(&host));
    EXPECT_EQ(S_OK, scanner->SetHostObject2(nullptr));
    EXPECT_EQ(&host, raw->GetHostObject1());
    EXPECT_EQ(E_NOTIMPL, scanner->Reserved12(true));
    EXPECT_EQ(E_NOTIMPL, scanner->Reserved23(nullptr));
    // Both calls need an initialised scanner and answer 0xFFFFFFFF without one, a different code
    // from the E_INVALIDARG for a null configuration.
    EXPECT_EQ(static_cast<HRESULT>(0xFFFFFFFFu), scanner->Uninitialize());
    EXPECT_EQ(static_cast<HRESULT>(0xFFFFFFFFu), scanner->ReloadVirusLibrary());
    EXPECT_EQ(E_INVALIDARG, scanner->Initialize(nullptr));
}

TEST_F(YakScanner, Options) {
    EXPECT_EQ(E_INVALIDARG, scanner->SetOption(nullptr, const_cast<wchar_t*>(L"1")));
    EXPECT_EQ(E_INVALIDARG, scanner->SetOption(L"yak_scanlevels", nullptr));

    // Key names of this option match in either case, as the next call shows with lower case. The
    // cast is there because SetOption takes a pointer to non-const text.
    EXPECT_EQ(S_OK, scanner->SetOption(L"Scanner_Opt_Key_NeedWriteSafeResult", const_cast<wchar_t*>(L"1")));
    EXPECT_TRUE(raw->NeedWriteSafeResult());
    // The flag is on for 1 and off for 2, so a nonzero number is not enough to set it.
    EXPECT_EQ(S_OK, scanner->SetOption(L"scanner_opt_key_needwritesaferesult", const_cast<wchar_t*>(L"2")));
    EXPECT_FALSE(raw->NeedWriteSafeResult());
    EXPECT_EQ(E_INVALIDARG, scanner->SetOption(L"scanner_opt_key_needwritesaferesult", const_cast<wchar_t*>(L"x")));

    // 4294967301 is 2^32 + 5. Only the low 32 bits are kept, which leaves 5.
    EXPECT_EQ(S_OK, scanner->SetOption(L"ZV_PACK_EXTRACT_MAXFILESIZE", const_cast<wchar_t*>(L"4294967301")));
    EXPECT_EQ(5u, raw->GetPackExtractMaxFileSize());
    // Empty text is refused and the 5 stored before stays.
    EXPECT_EQ(E_INVALIDARG, scanner->SetOption(L"zv_pack_extract_maxfilesize", const_cast<wchar_t*>(L"")));
    EXPECT_EQ(5u, raw->GetPackExtractMaxFileSize());

    // Not initialised: the unload order does nothing.
    EXPECT_EQ(S_OK, scanner->SetOption(L"engine_unloaddef", const_cast<wchar_t*>(L"1")));
    EXPECT_FALSE(CYAKScanner::IsDefinitionsUnloading());
    // The key is exact: anything else goes to the loader, which does not know it.
    EXPECT_EQ(E_INVALIDARG, scanner->SetOption(L"Engine_UnloadDef", const_cast<wchar_t*>(L"1")));

    // Keys the scanner does not handle itself go on to the loader, whose configuration is shared
    // by the whole process.
    EXPECT_EQ(S_OK, scanner->SetOption(L"yak_scanlevels", const_cast<wchar_t*>(L"3")));
    EXPECT_EQ(3u, CYAKLoader::GetInstance()->GetConfig().scanLevels);
    EXPECT_EQ(E_INVALIDARG, scanner->SetOption(L"no_such_key", const_cast<wchar_t*>(L"1")));
    // The loader is a singleton, so the 3 set above would outlive this scanner; 10 is left in its
    // place for later tests.
    scanner->SetOption(L"yak_scanlevels", const_cast<wchar_t*>(L"10"));
}

TEST_F(YakScanner, InitializeReadsTheConfigurationAndSendsEngineOptions) {
    // Mixes good and bad entries: keys in odd case, a param without a value, a repeated level 5, a
    // level 6 with an empty list and a level that is not a number. The bad ones must be passed
    // over without making Initialize fail.
    const std::string xml = ParamsXml(
        Param("EngPath", "/opt/eng") + Param("defpath", "/opt/defs") + Param("mpscan", "2") + Param("pe_pua", "0") +
            Param("PE_HEURISTIC", "-5") + Param("dll_sildloading", "255") + "<param name=\"lonely\"/>" +
            Param("high_threat_rule_file", zvtest::SdkDir() + "/highthreat.rules"),
        Level("5", "1,3-5") + Level("5", "*") + Level("4", "*") + Level("6", "") + Level("x", "2"));
    auto config = yaktest::Config(xml);
    ASSERT_TRUE(config);
    ASSERT_EQ(S_OK, scanner->Initialize(config.Get()));
    EXPECT_TRUE(raw->IsInitialized());
    EXPECT_EQ(S_OK, scanner->Initialize(config.Get()));  // already initialised
    EXPECT_EQ(L"/opt/eng", raw->GetEnginePath());
    EXPECT_EQ(L"/opt/defs", raw->GetDefinitionPath());
    EXPECT_EQ(2, raw->GetMpScan());
    EXPECT_EQ(-1, raw->GetDllSideLoading());  // 255 reads as -1: not configured
    const auto& lists = raw->GetSecLevelLists();
    // Five level entries come down to two: the second entry for 5 is a repeat, 6 has no list and x
    // is no number.
    ASSERT_EQ(2u, lists.size());
    EXPECT_EQ(L"1,3-5", lists.at(5));  // the first entry of a level counts
    EXPECT_EQ(L"*", lists.at(4));

    // mpscan 2 sends 1, pe_pua 0 and pe_heuristic -5 send 0; then "yak_settings" of the AVUtils
    // fixture (5,abc,12) sends options 5 and 12 with their own numbers.
    const std::vector<std::string> journal = yaktest::JournalLines();
    // The first three lines come from the configuration and the last two from the settings text.
    // Option 12 is sent twice, first as 0 and then as 12, so the order decides which value the
    // engine ends up with.
    const std::vector<std::string> expected = {"option 14 type=11 value=1", "option 11 type=11 value=0",
                                               "option 12 type=11 value=0", "option 5 type=22 value=5",
                                               "option 12 type=22 value=12"};
    auto at = journal.begin();
    for (const std::string& line : expected) {
        // Each search starts where the last one ended, so the lines must appear in this order
        // while other journal lines may lie between them. Once a line is missing, at stays at the
        // end and the later ones fail too.
        at = std::find(at, journal.end(), line);
        EXPECT_NE(journal.end(), at) << line;
    }
    EXPECT_EQ(0, EngineControl("option_times", 13));

    // The list of level 5, the scanner's fixed level, is the one applied. With the "*" of level 4
    // the types 2 and 7 would be filtered as well.
    EXPECT_TRUE(raw->IsThreatTypeFiltered(1));
    EXPECT_TRUE(raw->IsThreatTypeFiltered(4));
    EXPECT_FALSE(raw->IsThreatTypeFiltered(2));
    EXPECT_FALSE(raw->IsThreatTypeFiltered(7));

    EXPECT_EQ(S_OK, scanner->Uninitialize());
    // Initialize calls are not counted: it succeeded twice above, yet one Uninitialize ends the
    // session and the next is refused.
    EXPECT_EQ(static_cast<HRESULT>(0xFFFFFFFFu), scanner->Uninitialize());
    EXPECT_EQ(L"1,3-5", raw->GetSecLevelLists().at(5));  // kept across Uninitialize

    // A second Initialize adds levels but keeps the entries read first.
    auto again = yaktest::Config(ParamsXml("", Level("5", "7") + Level("3", "9")));
    ASSERT_EQ(S_OK, scanner->Initialize(again.Get()));
    EXPECT_EQ(L"1,3-5", raw->GetSecLevelLists().at(5));
    EXPECT_EQ(L"9", raw->GetSecLevelLists().at(3));
    EXPECT_TRUE(raw->IsThreatTypeFiltered(4));
    // The 7 comes from the later entry for level 5, which lost to the list already held.
    EXPECT_FALSE(raw->IsThreatTypeFiltered(7));
}

TEST_F(YakScanner, MpScanValues) {
    struct Case {
        const char* value;
        // A positive value is sent as 1, and zero or a negative one as 0, except -1, which means
        // not configured. The results fit a signed byte: 255 becomes -1 and is not sent, 256
        // becomes 0 and is sent as 0. Text that is no number is not sent.
        long sent;  // -1: not sent
    } cases[] = {{"255", -1}, {"-1", -1}, {"2", 1}, {"1", 1}, {"127", 1}, {"0", 0}, {"-5", 0}, {"256", 0}, {"x", -1}};
    for (const Case& c : cases) {
        // Starts the option counters afresh, so the count below covers this case alone.
        EngineControl("reset");
        auto fresh = MakeScanner();
        auto config = yaktest::Config(ParamsXml(Param("mpscan", c.value)));
        ASSERT_EQ(S_OK, fresh->Initialize(config.Get())) << c.value;
        EXPECT_EQ(c.sent == -1 ? 0 : 1, EngineControl("option_times", 14)) << c.value;
        if (c.sent != -1) {
            EXPECT_EQ(c.sent, EngineControl("option_value", 14)) << c.value;
        }
        EXPECT_EQ(S_OK, fresh->Uninitialize());
    }
}

// Needs neither engine nor fixture, as the filter works from its text alone. Items are split at
// commas and ranges include both ends. An empty or unreadable item is skipped without ending the
// list, so "a,b-c,7" still matches 7. Reading stops after the digits, so " 8x" counts as 8.
TEST(YakThreatFilter, Table) {
    struct Case {
        const wchar_t* list;
        // Types are unsigned 32-bit. A range end of -1 acts as the highest type, so "0--1" matches
        // 0xFFFFFFFF, while "0-4294967295" does not match 2147483648. A reversed range such as
        // "5-3" matches nothing between its ends.
        uint32_t type;
        bool filtered;
    } cases[] = {
        {L"1,3-5,*", 0, true},
        {L"1,3-5,*", 99, true},
        {L"3-5", 2, false},
        {L"3-5", 3, true},
        {L"3-5", 5, true},
        {L"3-5", 6, false},
        {L"7", 7, true},
        {L"7", 70, false},
        {L",7", 7, true},
        {L"7,", 7, true},
        {L",,", 0, false},
        {L"a,b-c,7", 7, true},
        {L"a,b-c", 0, false},
        {L" 8x", 8, true},
        {L"5-3", 4, false},
        {L"0-4294967295", 1u << 31, false},
        {L"0--1", 0xFFFFFFFF, true},
        {L"-", 0, false},
        {L"99999999999", 0, false},
        {L"", 0, false},
    };
    // The narrow message stream cannot print the wide list, so a failing case is told by the
    // list's length and the type.
    for (const Case& c : cases) {
        CThreatTypeFilter filter(c.list);
        EXPECT_EQ(c.filtered, filter.Matches(c.type)) << std::wstring(c.list).size() << " type " << c.type;
    }
}

TEST_F(YakScanner, UnloadRefusesInstancesUntilReload) {
    auto config = yaktest::Config(ParamsXml(""));
    ASSERT_EQ(S_OK, scanner->Initialize(config.Get()));
    // Fills the idle pool with two instances. The unload check further down relies on this number.
    ASSERT_EQ(0, scanner->PreCreateInstances(2));
    IZvScanInstance* instance = nullptr;
    ASSERT_EQ(1, scanner->AcquireInstance(&instance));
    int action = -1;
    auto item = hostkit::CHostScanItem::Create();
    EXPECT_EQ(S_OK, instance->PreScan(item.Get(), &action));
    EXPECT_EQ(0, action);
    // ReleaseInstance puts the instance back in the pool, and the Release after it drops the
    // caller's own reference. In this order the pointer is still held by the caller while the
    // scanner takes it back.
    EXPECT_EQ(0, scanner->ReleaseInstance(instance));
    instance->Release();

    EXPECT_EQ(S_OK, scanner->SetOption(L"engine_unloaddef", const_cast<wchar_t*>(L"1")));
    EXPECT_TRUE(CYAKScanner::IsDefinitionsUnloading());
    EXPECT_TRUE(yaktest::JournalHas("unload"));
    IZvScanInstance* refused = nullptr;
    // 3 is the answer while definitions are unloaded, against 1 for an instance handed out. The
    // out pointer stays null.
    EXPECT_EQ(3, scanner->AcquireInstance(&refused));
    EXPECT_EQ(nullptr, refused);
    // Both instances are idle: the used one came back and the refused call took none.
    EXPECT_EQ(2u, raw->IdleCount());

    // Another scanner sees the flag too.
    auto other = MakeScanner();
    // This scanner was never initialised and still answers 3, so the flag alone decides.
    EXPECT_EQ(3, other->AcquireInstance(&refused));

    EngineControl("fail_reload", 1);
    // The flag is cleared even when the engine fails to reload. The caller gets the error, but
    // instances are handed out again, as the next call shows.
    EXPECT_EQ(E_NOTIMPL, scanner->ReloadVirusLibrary());
    EXPECT_FALSE(CYAKScanner::IsDefinitionsUnloading());
    ASSERT_EQ(1, scanner->AcquireInstance(&instance));
    EXPECT_EQ(0, scanner->ReleaseInstance(instance));
    instance->Release();
    EngineControl("fail_reload", 0);
    EXPECT_EQ(S_OK, scanner->ReloadVirusLibrary());
}

TEST_F(YakScanner, InstancesAreBoundToTheirScanner) {
    Base::CSmartPtr<IZvScanInstance> instance;
    EXPECT_EQ(E_INVALIDARG, CYAKScanner::CreateScanInstance(raw, nullptr));
    // std::addressof passes the smart pointer itself, whatever operator& its class defines.
    ASSERT_EQ(S_OK, CYAKScanner::CreateScanInstance(raw, std::addressof(instance)));
    EXPECT_EQ(raw, CYAKScanner::GetInstanceOwner(instance.Get()));
    void* unknown = nullptr;
    ASSERT_EQ(S_OK, instance->QueryInterface(&IID_ISmartUnknown, &unknown));
    EXPECT_EQ(instance.Get(), unknown);
    // Gives back the reference QueryInterface added; the smart pointer keeps its own.
    instance->Release();
    // A marker value that shows a failed query leaves the out pointer as it was.
    void* none = reinterpret_cast<void*>(0x5);
    EXPECT_EQ(E_NOINTERFACE, instance->QueryInterface(&CLSID_YAKScanner, &none));
    EXPECT_EQ(reinterpret_cast<void*>(0x5), none);
    EXPECT_EQ(0, instance->Scan(nullptr, 0));
    EXPECT_EQ(S_OK, instance->SetOption(L"ZvSetOnlyRepair", const_cast<wchar_t*>(L"1")));
    int action = 0;
    EXPECT_EQ(E_INVALIDARG, instance->PreScan(nullptr, &action));
    auto item = hostkit::CHostScanItem::Create();
    item->SetSkipped(1);
    EXPECT_EQ(S_OK, instance->PreScan(item.Get(), &action));
    // An item marked as skipped gives action 2, where the plain item in the unload test gave 0.
    EXPECT_EQ(2, action);

    auto other = MakeScanner();
    // A scanner takes back only instances it owns: a foreign one is refused with -1, and the owner
    // then accepts the same pointer.
    EXPECT_EQ(-1, other->ReleaseInstance(instance.Get()));
    EXPECT_EQ(0, scanner->ReleaseInstance(instance.Get()));
}

TEST_F(YakScanner, FailedLoadLeavesTheScannerUninitialised) {
    EngineControl("fail_init", 1);
    auto config = yaktest::Config(ParamsXml(""));
    EXPECT_EQ(static_cast<HRESULT>(0xFFFFFFFFu), scanner->Initialize(config.Get()));
    EXPECT_FALSE(raw->IsInitialized());
    // A failed Initialize leaves nothing to undo, so Uninitialize is refused as if it had not been
    // called. The same scanner and configuration can then be tried again.
    EXPECT_EQ(static_cast<HRESULT>(0xFFFFFFFFu), scanner->Uninitialize());
    EngineControl("fail_init", 0);
    EXPECT_EQ(S_OK, scanner->Initialize(config.Get()));
}

TEST_F(YakScanner, TwoScannersShareTheEngine) {
    auto config = yaktest::Config(ParamsXml(""));
    CYAKScanner* secondRaw = nullptr;
    auto second = MakeScanner(&secondRaw);
    ASSERT_EQ(S_OK, scanner->Initialize(config.Get()));
    ASSERT_EQ(S_OK, second->Initialize(config.Get()));
    // Two initialised scanners, but one engine object between them.
    EXPECT_EQ(1, EngineControl("objects"));

    EXPECT_EQ(S_OK, scanner->Uninitialize());
    CYAKLoader* loader = CYAKLoader::GetInstance();
    EXPECT_TRUE(loader->IsLoaded());
    zvtest::TempDir dir;
    const std::string sample = dir.Path() + "/s.bin";
    zvtest::WriteFile(sample, "ZV-TEST-REPORT-ONLY");
    // The path is widened character by character, which is right only for plain ASCII paths.
    auto stream = CYAKLoader::StreamByFile(std::wstring(sample.begin(), sample.end()).c_str(), true);
    ASSERT_TRUE(stream);
    yaktest::CountingCallBack callback;
    YAKScanRequest request;
    request.kind = YAK_REQ_STREAM;
    // The request holds bare pointers, so the stream and the callback must both outlive Dispatch.
    request.stream = stream.get();
    request.callback = &callback;
    EXPECT_EQ(1, loader->Dispatch(&request));
    EXPECT_EQ(1, callback.found);
    // Lets the stream go while the engine is still loaded, ahead of the Uninitialize that drops
    // it.
    stream.reset();

    EXPECT_EQ(S_OK, second->Uninitialize());
    EXPECT_EQ(0, EngineControl("objects"));  // the last one let the engine go, the loader with it
}

}  // namespace
