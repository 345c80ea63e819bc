// Facades over the sibling modules, against the stand-in "module.base",
// "module.corvex" and "module.AVUtils": file object, configuration nodes,
// CPublicHelper, safe file loader, AVUtils and the pool buffers.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MemoryPool.h"
#include "foundation/ModuleServices.h"
#include "support/TestSupport.h"

namespace {

using Control = long (*)(const char*, long);

// Widens byte by byte, which is right for ASCII paths only. The result has no slash at its end;
// callers add one.
std::wstring WideSdkDir() {
    const std::string dir = zvtest::SdkDir();
    return std::wstring(dir.begin(), dir.end());
}

// The shared fixture of this file. BapiFile, PublicHelper, SiblingObjects and PoolBuffers are
// aliases of it, so that each group has its own suite name with the same setup and cleanup.
class BaseModule : public ::testing::Test {
protected:
    // The temporary creator gets the library of module.base loaded before its control function is
    // looked up.
    void SetUp() override {
        ASSERT_TRUE(CModuleObjectCreator(L"module.base").IsValid());
        m_control = zvtest::SdkControl<Control>("modules/libbase.so", "zvsdk_base_control");
        ASSERT_NE(nullptr, m_control);
    }
    void TearDown() override {
        for (const char* knob :
             {"missing", "config_path_fails", "config_path_noslash", "module_dir_empty", "module_dir_null",
              "value_reader_fails", "safe_file_fails", "cipher_init_fails", "cipher_short_output"}) {
            m_control(knob, 0);
        }
    }
    // A running total that the fixture does not reset, so tests compare two readings instead of
    // using the number as such.
    long Created() { return m_control("created", 0); }

    Control m_control = nullptr;
};

// --- file object -----------------------------------------------------------

using BapiFile = BaseModule;

// Follows ten bytes through the calls. At offset 8 only two bytes are left, so a Read of 4 gives
// 2. Writing "abc" at offset 2 turns 0123456789 into 01abc56789, and SetSize(6) cuts that to
// 01abc5.
TEST_F(BapiFile, ReadsWritesSeeksAndResizes) {
    zvtest::TempDir dir;
    const std::string path = dir.Path() + "/data.bin";
    zvtest::WriteFile(path, "0123456789");

    CBapiFile file;
    EXPECT_FALSE(file.SetSize(4));  // no file object yet, and none is made
    EXPECT_FALSE(file.HasFileObject());
    ASSERT_TRUE(file.Open(path.c_str(), "rb+", false));
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(10, file.GetSize());
    uint8_t buf[4] = {};
    EXPECT_EQ(4u, file.Read(buf, 4));
    EXPECT_EQ(0, std::memcmp(buf, "0123", 4));
    EXPECT_EQ(8, file.Seek(8, SEEK_SET));
    EXPECT_EQ(2u, file.Read(buf, 4));
    EXPECT_EQ(2, file.Seek(2, SEEK_SET));
    EXPECT_EQ(3u, file.Write(reinterpret_cast<const uint8_t*>("abc"), 3));
    EXPECT_TRUE(file.SetSize(6));
    EXPECT_EQ(6, file.GetSize());
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ("01abc5", zvtest::ReadFile(path));

    CBapiFile wide;
    const std::wstring wpath(path.begin(), path.end());
    ASSERT_TRUE(wide.OpenW(wpath.c_str(), L"rb", false));
    EXPECT_EQ(6, wide.GetSize());
}  // the destructors close what is open

// Without a file object each call gives its neutral answer: false, 0 bytes or -1. Close has to
// bear it too. The failed Open leaves nothing behind, so the same CBapiFile can open the file
// later.
TEST_F(BapiFile, NeutralAnswersWithoutAFileObjectThenRetries) {
    zvtest::TempDir dir;
    const std::string path = dir.Path() + "/f";
    zvtest::WriteFile(path, "xyz");
    m_control("missing", 2);
    CBapiFile file;
    uint8_t buf[2];
    EXPECT_FALSE(file.Open(path.c_str(), "rb", false));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(0u, file.Read(buf, 2));
    EXPECT_EQ(0u, file.Write(buf, 2));
    EXPECT_EQ(-1, file.GetSize());
    EXPECT_EQ(-1, file.Seek(0, SEEK_SET));
    file.Close();
    EXPECT_FALSE(file.HasFileObject());
    m_control("missing", 1024);  // file objects again, but no control interface
    ASSERT_TRUE(file.Open(path.c_str(), "rb+", false));
    EXPECT_EQ(3, file.GetSize());
    // SetSize needs the control interface on top of the file object. With only that interface
    // missing, Open and GetSize work and SetSize alone fails.
    EXPECT_FALSE(file.SetSize(1));
    m_control("missing", 0);
    EXPECT_TRUE(file.SetSize(3));  // a failed request is tried again
}

// Scan threads open files at once: every open gets its own file object of "module.base", also after a
// teardown has let go of everything found so far, and a module that cannot be found yet is looked for
// again at the next open.
TEST_F(BapiFile, OpensFromManyThreadsAndFindsTheModuleAgainAfterTeardown) {
    zvtest::TempDir dir;
    const std::string path = dir.Path() + "/shared.bin";
    zvtest::WriteFile(path, "0123456789");
    // One round with a CBapiFile of its own. It is false as soon as one step fails, so the counter
    // below tells how many of the 8 * 50 = 400 rounds went wrong.
    auto openAndRead = [&path] {
        CBapiFile file;
        uint8_t buf[10] = {};
        return file.Open(path.c_str(), "rb", false) && file.Read(buf, 10) == 10 &&
               std::memcmp(buf, "0123456789", 10) == 0;
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (!openAndRead()) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());

    const auto zorbase = zvtest::SdkControl<Control>("libzorbase.so", "zvsdk_zorbase_control");
    ASSERT_NE(nullptr, zorbase);
    // The teardown has to come first: a module loader that is already held would still find the
    // module, and the knob below would change nothing.
    Base::DestroyAllInstances();
    // The knob answers its former value, which is put back further down.
    const long saved = zorbase("fail_class", 1);  // no module loader: "module.base" cannot be found
    {
        CBapiFile file;
        EXPECT_FALSE(file.Open(path.c_str(), "rb", false));
        EXPECT_FALSE(file.HasFileObject());
    }
    zorbase("fail_class", saved);
    // The failed search must not be remembered, so the next open finds the module.
    EXPECT_TRUE(openAndRead());
}

// --- configuration nodes -----------------------------------------------------

// A node that answers its attributes directly, through its element, or not
// at all; children by name.
class FakeNode : public Base::CZORObjectImpl<FakeNode, Base::empty_locker, Base::default_object_creator<FakeNode>>,
                 public IConfigNode,
                 public IConfigElement,
                 public IConfigAttributes {
public:
    // kDirect answers the attributes at once, kThroughElement only after the element interface has
    // been asked for, and kNone not at all.
    enum Mode { kDirect, kThroughElement, kNone };
    explicit FakeNode(Mode mode) : m_mode(mode) {}

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    // FakeNode reaches ISmartUnknown through several bases, so the pointer given out for it has to
    // be a fixed one. It is the one inside IConfigNode, and the cast in Make depends on that.
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (IsEqualGUID(*iid, IID_ISmartUnknown)) {
            *out = static_cast<IConfigNode*>(this);
        } else if (IsEqualGUID(*iid, IID_IConfigElement) && m_mode == kThroughElement) {
            *out = static_cast<IConfigElement*>(this);
            // From here on this node answers IConfigAttributes too. The flag is never cleared, so
            // a test of the way through the element needs a fresh node.
            m_viaElement = true;
        } else if (IsEqualGUID(*iid, IID_IConfigAttributes) &&
                   (m_mode == kDirect || (m_mode == kThroughElement && m_viaElement))) {
            *out = static_cast<IConfigAttributes*>(this);
        } else {
            return E_NOINTERFACE;
        }
        // The reference belongs to the caller, who has to release it. A refused interface returned
        // earlier, without a reference and without touching out.
        AddRef();
        return S_OK;
    }
    int32_t Unused3() override { return 0; }
    int32_t Unused4() override { return 0; }
    int32_t Unused5() override { return 0; }
    int32_t Unused6() override { return 0; }
    int32_t Unused7() override { return 0; }
    int32_t Unused8() override { return 0; }
    HRESULT GetChildList(const wchar_t*, IConfigNodeList**) override { return E_NOTIMPL; }
    // A child that is found is given out with a reference for the caller. An unknown name gives
    // E_PROP_NOTFOUND and leaves out as it was.
    HRESULT GetChild(const wchar_t* name, IConfigNode** out) override {
        auto it = m_children.find(name);
        if (it == m_children.end()) return E_PROP_NOTFOUND;
        *out = it->second.Get();
        (*out)->AddRef();
        return S_OK;
    }
    // The text belongs to the map, so the pointer is good only while the node lives and the
    // attribute is not changed.
    const wchar_t* GetAttribute(const wchar_t* name) override {
        auto it = m_attributes.find(name);
        return it == m_attributes.end() ? nullptr : it->second.c_str();
    }

    // Makes a node with the single attribute value = "5,6". The cast down to IConfigNode is right
    // only because QueryInterface gives out the ISmartUnknown of that base.
    static Base::CSmartPtr<IConfigNode> Make(Mode mode) {
        ISmartUnknown* unknown = nullptr;
        CreateInstance(&unknown, mode);
        Base::CSmartPtr<IConfigNode> node;
        node.Attach(static_cast<IConfigNode*>(unknown));
        static_cast<FakeNode*>(node.Get())->m_attributes[L"value"] = L"5,6";
        return node;
    }

    // Public so that a test can build a tree by hand. The map holds a reference to each child.
    std::map<std::wstring, Base::CSmartPtr<IConfigNode>> m_children;

private:
    Mode m_mode;
    bool m_viaElement = false;
    std::map<std::wstring, std::wstring> m_attributes;
};

// The reader has to find the attributes by both ways and answer null for a node that offers
// neither. Unknown, empty and null names give null in each mode, and so does a reader made without
// a node.
TEST(ConfigNodes, AttributesDirectlyOrThroughTheElement) {
    const std::vector<std::pair<FakeNode::Mode, bool>> cases = {
        {FakeNode::kDirect, true}, {FakeNode::kThroughElement, true}, {FakeNode::kNone, false}};
    for (const auto& [mode, answers] : cases) {
        SCOPED_TRACE(static_cast<int>(mode));
        Base::CSmartPtr<IConfigNode> node = FakeNode::Make(mode);
        CConfigAttributeReader reader(node);
        node = nullptr;  // the reader holds the node itself
        const wchar_t* value = reader.GetAttribute(L"value");
        if (answers) {
            ASSERT_NE(nullptr, value);
            EXPECT_STREQ(L"5,6", value);
        } else {
            EXPECT_EQ(nullptr, value);
        }
        EXPECT_EQ(nullptr, reader.GetAttribute(L"other"));
        EXPECT_EQ(nullptr, reader.GetAttribute(L""));
        EXPECT_EQ(nullptr, reader.GetAttribute(nullptr));
    }
    CConfigAttributeReader none{Base::CSmartPtr<IConfigNode>()};
    EXPECT_EQ(nullptr, none.GetAttribute(L"value"));
}

TEST(ConfigNodes, ChildAccessAnswersNullWhenMissing) {
    Base::CSmartPtr<IConfigNode> root = FakeNode::Make(FakeNode::kDirect);
    static_cast<FakeNode*>(root.Get())->m_children[L"param"] = FakeNode::Make(FakeNode::kDirect);
    EXPECT_NE(nullptr, ConfigNode::GetChild(root.Get(), L"param"));
    EXPECT_EQ(nullptr, ConfigNode::GetChild(root.Get(), L"none"));
    EXPECT_EQ(nullptr, ConfigNode::GetChild(nullptr, L"param"));
    // FakeNode answers GetChildList with E_NOTIMPL; the helper turns that code into null.
    EXPECT_EQ(nullptr, ConfigNode::GetChildList(root.Get(), L"param"));
    EXPECT_EQ(0, ConfigNode::GetCount(nullptr));
    EXPECT_EQ(nullptr, ConfigNode::GetItem(nullptr, 0));
    static_cast<FakeNode*>(root.Get())->m_children.clear();
}

// --- CPublicHelper -------------------------------------------------------------

using PublicHelper = BaseModule;

// Before Initial the module directory is an empty string, not null. Afterwards it ends in a slash,
// so the configuration path is the directory with "zvscan.cfg" put straight behind it.
TEST_F(PublicHelper, InitialisesOnceAndAnswersItsServices) {
    CPublicHelper helper;
    EXPECT_STREQ(L"", helper.GetModuleDir());
    ASSERT_EQ(0, helper.Initial(nullptr));
    const std::wstring root = WideSdkDir() + L"/";
    EXPECT_EQ(root, helper.GetModuleDir());
    EXPECT_EQ(root + L"zvscan.cfg", helper.GetConfigPath());
    EXPECT_EQ(root, helper.GetModuleDirText());

    const long created = Created();
    EXPECT_EQ(0, helper.Initial(nullptr));
    EXPECT_EQ(created, Created());  // a second call touches no module

    // The extension comes without its dot and with its case kept. The dot in "a.dir" belongs to a
    // directory, so "noext" has no extension.
    EXPECT_STREQ(L"EXE", helper.GetExtName(L"/a.dir/b.EXE"));
    EXPECT_STREQ(L"", helper.GetExtName(L"/a.dir/noext"));
    EXPECT_EQ(nullptr, helper.BaseGetProcAddress(nullptr, "CreateZORObject"));
    const std::wstring avutils = root + L"modules/libavutils.so";
    void* library = helper.BaseLoadLibrary(avutils.c_str());
    ASSERT_NE(nullptr, library);
    // The helper loads with flag 1, whereas the same knob reads 0 after LoadAVUtilsObject.
    EXPECT_EQ(1, m_control("safe_loader_flag", 0));
    EXPECT_NE(nullptr, helper.BaseGetProcAddress(library, "CreateZORObject"));
    EXPECT_EQ(nullptr, helper.BaseGetProcAddress(library, "NoSuchSymbol"));
    helper.BaseFreeLibrary(library);
}

// The text is hex, two digits for each byte: 32 digits fill the 16 bytes, from 00 in the first to
// FF in the last.
TEST_F(PublicHelper, ReadValueCopiesOnlyWhatTheRecordHolds) {
    CPublicHelper helper;
    ASSERT_EQ(0, helper.Initial(nullptr));
    uint8_t md5[16];
    std::memset(md5, 0xEE, sizeof(md5));
    helper.ReadValue(L"00112233445566778899aabbccddeeff", md5, 16);
    EXPECT_EQ(0x00, md5[0]);
    EXPECT_EQ(0xFF, md5[15]);

    struct Case {
        const wchar_t* text;
        int32_t length;
    };
    // None of these may write a byte: text that is not hex, empty or null text, and the lengths 0,
    // -4 and 257. The buffer has 300 bytes, so even 257 bytes written by mistake would stay inside
    // it, and the 0xEE filling shows whether it was touched.
    for (const Case& c :
         {Case{L"zz", 1}, Case{L"", 1}, Case{nullptr, 1}, Case{L"00", 0}, Case{L"00", -4}, Case{L"00", 257}}) {
        uint8_t buf[300];
        std::memset(buf, 0xEE, sizeof(buf));
        helper.ReadValue(c.text, buf, c.length);
        EXPECT_EQ(0xEE, buf[0]) << c.length;
        EXPECT_EQ(0xEE, buf[299]) << c.length;
    }
    // A reader that fails leaves the caller's buffer as it was, and ReadValue is not asked for a
    // result here, so callers have to fill the buffer beforehand.
    m_control("value_reader_fails", 1);
    uint8_t buf[1] = {0xEE};
    helper.ReadValue(L"01", buf, 1);
    EXPECT_EQ(0xEE, buf[0]);
}

// Empty pieces are left out and blanks are kept. The pieces are added to what out already holds
// and the answer is its whole size: 3, still 3 after ",,", then 4 with "d". The helper needs no
// Initial for this.
TEST_F(PublicHelper, SplitsLists) {
    CPublicHelper helper;
    std::vector<std::wstring> out;
    EXPECT_EQ(3u, helper.SplitList(L"a, b,,c", &out, L','));
    EXPECT_EQ((std::vector<std::wstring>{L"a", L" b", L"c"}), out);
    EXPECT_EQ(3u, helper.SplitList(L",,", &out, L','));
    EXPECT_EQ(4u, helper.SplitList(L"d", &out, L','));
}

// Each case takes one thing away, sees Initial fail, puts it back and calls Initial again on the
// same helper. The getters have to be null whichever object was the missing one, so callers see no
// half-made helper.
TEST_F(PublicHelper, MissingObjectsFailAndALaterCallRetries) {
    struct Case {
        const char* name;
        const char* knob;
        long value;
    };
    const std::vector<Case> cases = {
        {"safe loader", "missing", 512},
        {"base utility", "missing", 4},
        {"utils", "missing", 32},
        {"memory pool", "missing", 1},
        {"held object", "missing", 16},
        {"value reader", "missing", 8},
        {"config path fails", "config_path_fails", 1},
        {"empty module dir", "module_dir_empty", 1},
        {"null module dir", "module_dir_null", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPublicHelper helper;
        m_control(c.knob, c.value);
        EXPECT_EQ(-1, helper.Initial(nullptr));
        EXPECT_FALSE(helper.IsInitialized());
        EXPECT_EQ(nullptr, helper.GetUtils());
        EXPECT_EQ(nullptr, helper.GetSafeLoader());
        EXPECT_EQ(nullptr, helper.GetBaseUtility());
        EXPECT_EQ(nullptr, helper.GetMemoryPool());
        EXPECT_EQ(nullptr, helper.BaseLoadLibrary(L"/nonexistent"));
        m_control(c.knob, 0);
        // The same helper must succeed now, so a failed attempt may not be remembered as the one
        // initialisation.
        EXPECT_EQ(0, helper.Initial(nullptr));
        EXPECT_TRUE(helper.IsInitialized());
    }
}

// Unlike the cases above, this failure leaves the objects in place: the base utility can be had
// although Initial answers -1 and the directory is still empty. Callers therefore have to go by
// the result of Initial and not by a getter.
TEST_F(PublicHelper, ConfigPathWithoutSlashFailsUntilFixed) {
    CPublicHelper helper;
    m_control("config_path_noslash", 1);
    EXPECT_EQ(-1, helper.Initial(nullptr));
    EXPECT_STREQ(L"", helper.GetModuleDir());
    EXPECT_NE(nullptr, helper.GetBaseUtility());  // what was made stays held
    EXPECT_EQ(-1, helper.Initial(nullptr));
    m_control("config_path_noslash", 0);
    EXPECT_EQ(0, helper.Initial(nullptr));
    EXPECT_NE(0u, std::wcslen(helper.GetModuleDir()));
}

// All eight threads share one helper, and each has to get 0 whether or not it did the work itself.
// Were two of them to initialise, the number of created objects would rise by more than six.
TEST_F(PublicHelper, ConcurrentFirstCallsInitialiseOnce) {
    CPublicHelper helper;
    // Read after the fixture's own setup and before the threads start, so that only their objects
    // are counted.
    const long before = Created();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (helper.Initial(nullptr) != 0) ++failures;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    // safe loader, base utility, utils, memory pool, held object, value reader
    EXPECT_EQ(before + 6, Created());
}

// --- safe file loader and AVUtils --------------------------------------------

using SiblingObjects = BaseModule;

TEST_F(SiblingObjects, SafeFileLoaderReadsWholeFiles) {
    zvtest::TempDir dir;
    const std::string path = dir.Path() + "/list.dat";
    // The text has a zero byte inside, so its length is given: 5 + 1 + 5 + 1 + 1 = 13. Taken as a
    // C string it would end after 11, and the loader has to return all 13.
    zvtest::WriteFile(path, std::string("line1\nline2\0x", 13));
    const std::wstring wpath(path.begin(), path.end());
    ISafeFileLoaderPtr loader;
    ASSERT_TRUE(loader.LoadFile(wpath.c_str()));
    ASSERT_EQ(13u, loader.GetSize());
    EXPECT_EQ(0, std::memcmp(loader.GetData(), "line1\nline2\0x", 13));
    EXPECT_FALSE(loader.LoadFile(L"/nonexistent/file"));
    // The same file loaded a moment ago, so this also shows that an earlier result does not stand
    // in for a failed load.
    m_control("safe_file_fails", 1);
    EXPECT_FALSE(loader.LoadFile(wpath.c_str()));
}

TEST_F(SiblingObjects, LoadsTheAVUtilsObject) {
    Base::CSmartPtr<IAVUtils> avutils;
    ASSERT_TRUE(LoadAVUtilsObject(avutils));
    ASSERT_TRUE(avutils);
    EXPECT_EQ(0, m_control("safe_loader_flag", 0));
    EXPECT_TRUE(avutils->IsMailPartsWanted());
    uint32_t length = 0;
    // With a null buffer the call gives only the length: 8 characters for "5,abc,12", the closing
    // zero not counted. The buffer is therefore one longer and filled with zeros.
    avutils->GetSetting(L"yak_settings", nullptr, &length);
    ASSERT_EQ(8u, length);
    std::vector<wchar_t> buffer(length + 1, 0);
    avutils->GetSetting(L"yak_settings", buffer.data(), &length);
    EXPECT_STREQ(L"5,abc,12", buffer.data());
    const std::wstring cfg = WideSdkDir() + L"/zvscan.cfg";
    // Only the lowest byte of the result is compared; 1 in it means that the rules were taken.
    EXPECT_EQ(1, avutils->InitRule(cfg.c_str()) & 0xFF);
    EXPECT_NE(1, avutils->InitRule(L"/nonexistent/rules.dat") & 0xFF);
    // Any pointer that is not null will do as a marker, and it is never used as a bundle. A call
    // that fails has to set it to null.
    IASBundle* bundle = reinterpret_cast<IASBundle*>(this);
    EXPECT_FALSE(avutils->BeginHighThreatRule(&bundle, nullptr));
    EXPECT_EQ(nullptr, bundle);

    m_control("missing", 64);  // no path service: nothing is loaded
    const long loads = m_control("safe_loader_calls", 0);
    Base::CSmartPtr<IAVUtils> none;
    EXPECT_FALSE(LoadAVUtilsObject(none));
    EXPECT_EQ(loads, m_control("safe_loader_calls", 0));
    m_control("missing", 512);
    EXPECT_FALSE(LoadAVUtilsObject(none));
}

// Seals the text with the exported function and opens it through ICipher with the same
// six-character key, which shows that both agree on the cipher.
TEST_F(SiblingObjects, CipherRoundTripsWithTheExportedTransform) {
    using Transform = long (*)(uint32_t, const char*, uint32_t, const uint8_t*, uint8_t*, uint64_t);
    Transform encipher = zvtest::SdkControl<Transform>("modules/libbase.so", "zvsdk_base_cipher");
    ASSERT_NE(nullptr, encipher);
    const std::string plain = "|-zor_begin list body|-zor_end-|";
    std::vector<uint8_t> sealed(plain.size());
    ASSERT_EQ(0, encipher(1, "pel_wu", 6, reinterpret_cast<const uint8_t*>(plain.data()), sealed.data(), plain.size()));
    // If the transform left the text as it was, the round trip below would prove nothing.
    EXPECT_NE(0, std::memcmp(sealed.data(), plain.data(), plain.size()));

    Base::CSmartPtr<ICipher> cipher = CModuleObjectCreator(L"module.base").CreateObject<ICipher>();
    ASSERT_TRUE(cipher);
    ASSERT_EQ(S_OK, cipher->Init(256, "pel_wu", 6, 0, 0, 256));
    std::vector<uint8_t> opened(sealed.size());
    uint64_t length = 0;
    ASSERT_EQ(S_OK, cipher->Transform(sealed.data(), sealed.size(), opened.data(), &length));
    EXPECT_EQ(sealed.size(), length);
    EXPECT_EQ(plain, std::string(opened.begin(), opened.end()));
    uint64_t zero = 0;
    cipher->Finish(0, &zero);

    // A wrong key is not reported: Init and Transform still answer S_OK, and only the opened bytes
    // differ. Callers have to recognise good content themselves.
    ASSERT_EQ(S_OK, cipher->Init(256, "other!", 6, 0, 0, 256));
    ASSERT_EQ(S_OK, cipher->Transform(sealed.data(), sealed.size(), opened.data(), &length));
    EXPECT_NE(plain, std::string(opened.begin(), opened.end()));
    // S_OK does not mean that everything was written. The length comes back one short here, so a
    // caller has to compare it with the length of the input.
    m_control("cipher_short_output", 1);
    ASSERT_EQ(S_OK, cipher->Transform(sealed.data(), sealed.size(), opened.data(), &length));
    EXPECT_EQ(sealed.size() - 1, length);
    m_control("cipher_init_fails", 1);
    EXPECT_TRUE(FAILED(cipher->Init(256, "pel_wu", 6, 0, 0, 256)));
    m_control("missing", 2048);
    EXPECT_FALSE(CModuleObjectCreator(L"module.base").CreateObject<ICipher>());
}

// --- pool buffers ----------------------------------------------------------------

using PoolBuffers = BaseModule;

// The pool instance is made before the first readings, so that only the buffers below change them.
TEST_F(PoolBuffers, TakeAndGiveBackPoolStorage) {
    ZORBase::memory_pool::Instance();
    const long live = m_control("live_blocks", 0);
    const long allocations = m_control("allocations", 0);
    {
        ZORBase::CPoolBuffer empty(0);  // still asks the pool
        EXPECT_EQ(allocations + 1, m_control("allocations", 0));
        ZORBase::CPoolBuffer buffer(64);
        ASSERT_NE(nullptr, buffer.Get());
        EXPECT_EQ(64u, buffer.Size());
        ZORBase::CPoolArray<wchar_t> array(10, true);
        ASSERT_NE(nullptr, array.Get());
        EXPECT_EQ(10u * sizeof(wchar_t), array.ByteLength());
        for (int i = 0; i < 10; ++i) EXPECT_EQ(0, array.Get()[i]);
        array.Get()[3] = L'x';
        array.Zero();
        EXPECT_EQ(0, array.Get()[3]);
        // The buffer of size 0 holds a block as well, so there are three with the 64 bytes and the
        // array. Their destructors give all three back at the end of the block.
        EXPECT_EQ(live + 3, m_control("live_blocks", 0));
    }
    EXPECT_EQ(live, m_control("live_blocks", 0));

    const long before = m_control("allocations", 0);
    // With a wchar_t of 4 bytes the product would be 2^65 - 4, which wraps to 2^64 - 4. The array
    // has to refuse before it asks the pool, so the number of allocations stays the same.
    ZORBase::CPoolArray<wchar_t> huge(UINT64_MAX / 2, true);  // byte length would wrap
    EXPECT_EQ(nullptr, huge.Get());
    EXPECT_EQ(before, m_control("allocations", 0));
    // The next allocation fails. The array was also asked to clear its storage, and must not do so
    // through the null pointer.
    m_control("fail_alloc_at", 1);
    ZORBase::CPoolArray<char> refused(8, true);
    EXPECT_EQ(nullptr, refused.Get());
}

// Uses a memory_pool of its own, because the shared instance may have found its module already.
// Free answers true even for the address of a local variable, so true does not prove that a block
// was given back.
TEST_F(PoolBuffers, WithoutAPoolAllocNullFreeTrue) {
    m_control("missing", 1);
    ZORBase::memory_pool pool;
    EXPECT_EQ(nullptr, pool.Alloc(16));
    int local = 0;
    EXPECT_TRUE(pool.Free(&local));
}

}  // namespace
