// Drives the stand-in scanning engine directly through CreateEngineObject and its interfaces: entry and
// interfaces, definitions, callback order, answer codes, handling, options, unload/reload, ScanTyped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "EngineHarness.h"
#include "sdk/common/SdkText.h"

using namespace enginetest;
using zvtest::CallSlot;

namespace {

// The fields are name, id, info value, action and pattern. The order of the lines matters to the
// tests: OnVirusId gets the position of a line, counted from 1, so None.Me is "virusid 4", and
// detections in one object are reported in this order. The info value 0x40000405 comes back as
// 1073742853.
const char* const kTestSignatures =
    "# test signatures\n"
    "Repair.Me|2001|1|repair|text:REPAIR-ME\n"
    "Delete.Me|2002|14|delete|text:DELETE-ME\n"
    "Fail.Me|2003|2|fail|text:FAIL-ME\n"
    "None.Me|2004|3|none|text:NONE-ME\n"
    "Second.Sig|2005|0x40000405|none|hex:53 45 43 4f 4e 44\n";

// Gives each test its own engine object and its own directories for definitions and samples.
// Knobs, counters and journal belong to the loaded library and are shared by all engine objects in
// the process, which is why they are reset before and after each test.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come first: Control would call through a null pointer if the library had not
        // loaded.
        ASSERT_NE(EngineLibrary::Get().create, nullptr) << dlerror();
        Control("reset");
        WriteSignatures(kTestSignatures);
        ASSERT_EQ(EngineLibrary::Get().create(m_engine.Out()), 1);
        // The second interface is a reference of its own, so m_engine2 and m_engine have to be
        // released separately.
        ASSERT_EQ(m_engine->QueryInterface(IID_YAKEngine2, reinterpret_cast<void**>(m_engine2.Out())), 1);
        // Reads the definitions from the directory that WriteSignatures has just filled, so the
        // file must be written before this call.
        ASSERT_EQ(m_engine2->Init2(EngineDir().c_str(), m_defs.Path().c_str()), 1);
    }
    void TearDown() override {
        // Both references must go before the counts are read, or the engine itself would be
        // counted as a leak. Ref objects local to a test body are already gone at this point.
        m_engine2.Reset();
        m_engine.Reset();
        // Together with the next line this makes every test a leak test: a forgotten Release on an
        // engine object or a member stream fails here, even if the test body passed.
        EXPECT_EQ(Control("objects"), 0);
        EXPECT_EQ(Control("streams_alive"), 0);
        // Clears the knobs a test has set, so that they do not reach tests that follow in the same
        // process.
        Control("reset");
    }

    // Replaces the whole file. An engine that has already read it keeps its old definitions until
    // it is told to reload.
    void WriteSignatures(const std::string& text) { zvtest::WriteFile(m_defs.Path() + "/zyak.sig", text); }

    // Returns the full path, which the tests also use to build the expected event lines. A second
    // call with the same name overwrites the first file.
    std::string Fixture(const std::string& name, const std::string& content) {
        const std::string path = m_files.Path() + "/" + name;
        zvtest::WriteFile(path, content);
        return path;
    }

    // Scans a file through ScanStream2 with a file-backed stream; answers the engine's result.
    uint8_t ScanFile(const std::string& path, RecordingCallBack& cb, FileStream** keep = nullptr) {
        FileStream* stream = FileStream::Open(path);
        // Neither of the engine's answers 0 and 1, so a sample that could not be opened fails
        // either expectation. `keep` is left untouched in this case.
        if (stream == nullptr) return 0xFF;
        const uint8_t result = m_engine2->ScanStream2(stream, &cb);
        // With `keep` the reference passes to the test, which must Release it; this is how tests
        // look at properties after the scan.
        if (keep != nullptr) {
            *keep = stream;
        } else {
            stream->Release();
        }
        return result;
    }

    uint8_t ScanBytes(const std::string& bytes, RecordingCallBack& cb) {
        // No path is given, and the engine then calls the object "memory", the name that the
        // expected events of memory scans start with.
        return m_engine2->ScanMemory(nullptr, bytes.data(), bytes.size(), &cb);
    }

    zvtest::TempDir m_defs;
    zvtest::TempDir m_files;
    Ref<IYAKEngine> m_engine;
    Ref<IYAKEngine2> m_engine2;
};

// The outer tar used by the order and limit tests: a clean member, a nested tar with a detection two
// levels down, and a PE-like member.
std::string NestedTar() {
    const std::string inner = Tar({{"dir/evil.bin", "xx REPAIR-ME xx"}});
    return Tar({{"a.txt", "hello"}, {"inner.tar", inner}, {"b.exe", "MZ clean"}});
}

}  // namespace

// ---- entry and interfaces

TEST_F(EngineTest, AnswersItsInterfacesAndHonoursTheInterfaceKnobs) {
    void* out = nullptr;
    Ref<IYAKProcessEngine> process;
    EXPECT_EQ(m_engine2->QueryInterface(IID_YAKProcessEngine, reinterpret_cast<void**>(process.Out())), 1);
    EXPECT_TRUE(process);
    // A non-null marker tells "left alone" apart from "set to null", which a variable starting at
    // null could not show.
    out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(m_engine->QueryInterface(IID_IZvScanInstance, &out), 0);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << "a refused query leaves the out pointer alone";
    EXPECT_EQ(m_engine->QueryInterface(IID_YAKEngine2, nullptr), 0);

    // Set after the engine was created, so this also shows that the knobs act on existing objects.
    Control("no_engine2", 1);
    Control("no_process_engine", 1);
    Ref<IYAKEngine2> second;
    EXPECT_EQ(m_engine->QueryInterface(IID_YAKEngine2, reinterpret_cast<void**>(second.Out())), 0);
    // Out releases the process interface obtained above before the query, so the refusal leaves
    // `process` empty.
    EXPECT_EQ(m_engine2->QueryInterface(IID_YAKProcessEngine, reinterpret_cast<void**>(process.Out())), 0);
    EXPECT_FALSE(second);
}

TEST_F(EngineTest, CreateKnobsGiveNoObject) {
    struct Row {
        long knob;
        uint8_t answer;
    };
    // With 1 the creation fails openly. With 2 it answers success but still gives no object, so a
    // host has to check the pointer as well as the answer.
    for (const Row& row : {Row{1, 0}, Row{2, 1}}) {
        Control("fail_create", row.knob);
        // Starts non-null to prove that the engine itself writes the null.
        IYAKEngine* engine = reinterpret_cast<IYAKEngine*>(0x1);
        EXPECT_EQ(EngineLibrary::Get().create(&engine), row.answer) << row.knob;
        EXPECT_EQ(engine, nullptr) << row.knob;
    }
    Control("fail_create", 0);
    // The knob is off again here, so the refusal comes from the null out pointer alone.
    EXPECT_EQ(EngineLibrary::Get().create(nullptr), 0);
}

TEST_F(EngineTest, InitFindsTheShippedDefinitionsBesideTheEngineDirectory) {
    Ref<IYAKEngine> engine;
    ASSERT_EQ(EngineLibrary::Get().create(engine.Out()), 1);
    YAKEngineConfig config;
    config.scanLevels = 7;
    ASSERT_EQ(engine->Init(EngineDir().c_str(), &config), 1);
    // The number of signatures in the shipped definitions file. Whoever adds or removes one there
    // must change this number too.
    EXPECT_EQ(Control("signatures"), 7);
    EXPECT_EQ(Control("skipped_lines"), 0);
    EXPECT_EQ(Control("cfg_levels"), 7);
    // Bytes 0-11 zero, levels 7, files 1000, 4 zero bytes, package 100 MiB, PDF 10 MiB, six flags, 6 zero bytes.
    const std::string bytes = std::string("00000000000000000000000007000000e8030000000000000000400600000000") +
                              "0000a000010101010101000000000000";
    // The engine names the definitions path as it joined it, with "/../" still inside, so the text
    // is compared unresolved.
    const std::string expected =
        "init engine=" + EngineDir() + " defs=" + EngineDir() + "/../defs/zyak.sig config=" + bytes;
    // Works because Init was the last journalled call; the Control questions in between leave no
    // line.
    EXPECT_EQ(JournalLines().back(), expected);

    // This name comes from the shipped definitions and not from kTestSignatures, which proves that
    // the new object scans with its own set while the engine from SetUp holds another.
    RecordingCallBack cb;
    const std::string payload = "..ZV-TEST-DELETABLE-PAYLOAD..";
    EXPECT_EQ(engine->ScanMemory(nullptr, payload.data(), payload.size(), &cb), 1);
    EXPECT_EQ(cb.With("found").size(), 1u);
    EXPECT_EQ(cb.With("found")[0], "found memory Zv.Test.Deletable type=0 id=1002 info=14");
}

TEST_F(EngineTest, InitFailsWithoutDefinitionsOrWhenTheKnobSaysSo) {
    Ref<IYAKEngine> engine;
    ASSERT_EQ(EngineLibrary::Get().create(engine.Out()), 1);
    Ref<IYAKEngine2> engine2;
    ASSERT_EQ(engine->QueryInterface(IID_YAKEngine2, reinterpret_cast<void**>(engine2.Out())), 1);
    // A directory that exists but has no zyak.sig in it, so the failure is due to the missing file
    // and not to a missing directory.
    zvtest::TempDir empty;
    YAKEngineConfig config;
    EXPECT_EQ(engine2->Init2(EngineDir().c_str(), empty.Path().c_str()), 0);
    EXPECT_EQ(engine->Init(empty.Path().c_str(), &config), 0);
    EXPECT_EQ(engine->Init(nullptr, &config), 0);
    EXPECT_EQ(engine2->Init2(EngineDir().c_str(), nullptr), 0);
    // From here on the same arguments that worked in SetUp fail as well, for both ways of
    // initialising.
    Control("fail_init", 1);
    EXPECT_EQ(engine->Init(EngineDir().c_str(), &config), 0);
    EXPECT_EQ(engine2->Init2(EngineDir().c_str(), m_defs.Path().c_str()), 0);

    // An engine that never initialised scans nothing and says so.
    RecordingCallBack cb;
    // The scan answers 0 without a single callback, and it is the scan that counts as the one
    // violation; the failed initialisations before it do not.
    EXPECT_EQ(engine2->ScanMemory(nullptr, "x", 1, &cb), 0);
    EXPECT_TRUE(cb.events.empty());
    EXPECT_EQ(Control("violations"), 1);
}

// The library hands both directories over as GBK text: the engine reads them as the file system names
// them (UTF-8).
TEST_F(EngineTest, InitAndInit2TakeDirectoriesWrittenInGbk) {
    zvtest::TempDir root;
    const std::string engineDir = root.Path() + "/\xe5\xbc\x95\xe6\x93\x8e";  // "引擎"
    const std::string defsDir = root.Path() + "/\xe5\xae\x9a\xe4\xb9\x89";  // "定义"
    ASSERT_EQ(::mkdir(engineDir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(defsDir.c_str(), 0755), 0);
    // Init gets no definitions directory and looks for "../defs" beside the engine directory, so
    // this one serves the Init call further down while defsDir serves Init2.
    ASSERT_EQ(::mkdir((root.Path() + "/defs").c_str(), 0755), 0);
    zvtest::WriteFile(defsDir + "/zyak.sig", kTestSignatures);
    zvtest::WriteFile(root.Path() + "/defs/zyak.sig", kTestSignatures);
    std::string engineGbk;
    std::string defsGbk;
    ASSERT_TRUE(zvsdk::ConvertText("UTF-8", "GBK", engineDir, &engineGbk));
    ASSERT_TRUE(zvsdk::ConvertText("UTF-8", "GBK", defsDir, &defsGbk));
    // Guards the test itself: if the conversion changed nothing, the calls below would pass
    // without any GBK text involved.
    ASSERT_NE(engineGbk, engineDir);

    Ref<IYAKEngine> second;
    ASSERT_EQ(EngineLibrary::Get().create(second.Out()), 1);
    Ref<IYAKEngine2> engine2;
    ASSERT_EQ(second->QueryInterface(IID_YAKEngine2, reinterpret_cast<void**>(engine2.Out())), 1);
    EXPECT_EQ(engine2->Init2(engineGbk.c_str(), defsGbk.c_str()), 1) << JournalText();
    // The input was GBK, but the journal must show the UTF-8 names, so the conversion is checked
    // and not just the success of the call.
    EXPECT_EQ(JournalLines().back(), "init2 engine=" + engineDir + " defs=" + defsDir);

    Ref<IYAKEngine> first;
    ASSERT_EQ(EngineLibrary::Get().create(first.Out()), 1);
    YAKEngineConfig config;
    EXPECT_EQ(first->Init(engineGbk.c_str(), &config), 1) << JournalText();

    // Bytes that are not GBK text are taken as they are: an ASCII or UTF-8 directory still works.
    Ref<IYAKEngine> plain;
    ASSERT_EQ(EngineLibrary::Get().create(plain.Out()), 1);
    Ref<IYAKEngine2> plain2;
    ASSERT_EQ(plain->QueryInterface(IID_YAKEngine2, reinterpret_cast<void**>(plain2.Out())), 1);
    // These two bytes are not valid GBK, so conversion fails and the engine has to fall back to
    // the bytes as given.
    const std::string odd = root.Path() + "/\xff\xfe";
    ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
    zvtest::WriteFile(odd + "/zyak.sig", kTestSignatures);
    EXPECT_EQ(plain2->Init2(EngineDir().c_str(), odd.c_str()), 1) << JournalText();
}

TEST_F(EngineTest, OperationsSitAtTheirSlots) {
    // Calls the engine's objects by slot number through CallSlot instead of by method name.
    // Inserting or reordering a virtual method changes the numbers and fails here, where a call by
    // name would be recompiled and go on working.
    struct SlotProbe : RecordingCallBack {
        uint32_t typeId = 0;
        uint8_t typeIdAnswer = 0, type77 = 0, password = 0, parentAnswer = 0;
        std::string parentPath;
        int32_t OnEnterSubFile(const char*, const char*, int32_t, void*, ITStream* stream,
                               const YAKSubFileInfo*) override {
            uint32_t type = 0;
            uint64_t payload = 0;
            if (!GetProp(stream, YAK_PROP_PARENT, &type, &payload)) return -1;
            void* parent = reinterpret_cast<void*>(static_cast<uintptr_t>(payload));
            ITStream* container = nullptr;
            // The slots count from 0 with AddRef, Release and QueryInterface, so GetParentStream
            // is 5 and Touch, called below, is 9.
            parentAnswer = CallSlot<uint8_t>(parent, 5, &container);
            if (container != nullptr) {
                parentPath = container->GetPath();
                container->Release();
            }
            CallSlot<uint8_t>(parent, 9);
            return -1;
        }
    } probe;
    probe.onInfo = [&](int32_t kind, IYAKInfoObject* info) {
        void* p = nullptr;
        if (info->QueryInterface(IID_YAKPasswordInfo5, &p) == 1) {
            // Slot 3 is the first one after the three common methods. Slot 1 is Release and gives
            // back the reference from the query.
            probe.password = CallSlot<uint8_t>(p, 3);
            CallSlot<uint32_t>(p, 1);  // Release
        }
        if (kind == YAK_INFO_TYPEID && info->QueryInterface(IID_YAKFileTypeId, &p) == 1) {
            // GetTypeId sits far from the common methods, at slot 99; the many slots before it
            // must stay in place for this call to land.
            probe.typeIdAnswer = CallSlot<uint8_t>(p, 99, &probe.typeId);
            CallSlot<uint32_t>(p, 1);
        }
        if (kind == YAK_INFO_TYPE77 && info->QueryInterface(IID_YAKType77Check, &p) == 1) {
            probe.type77 = CallSlot<uint8_t>(p, 3);
            CallSlot<uint32_t>(p, 1);
        }
    };
    ASSERT_EQ(ScanBytes("ZVTYPEID:42\n", probe), 1);
    EXPECT_EQ(probe.typeIdAnswer, 1);
    EXPECT_EQ(probe.typeId, 42u);
    ASSERT_EQ(ScanBytes("ZVTYPE77", probe), 1);
    EXPECT_EQ(probe.type77, 1);
    // The counter adds up over scans, so the test compares with the value before. The tar has one
    // member, which means one Touch.
    const long touched = Control("parent_touch");
    ASSERT_EQ(ScanBytes(Tar({{".password", "x"}}), probe), 1);
    EXPECT_EQ(probe.password, 1);
    EXPECT_EQ(probe.parentAnswer, 1);
    EXPECT_EQ(probe.parentPath, "memory");
    EXPECT_EQ(Control("parent_touch"), touched + 1);
}

// ---- definitions

TEST_F(EngineTest, SignatureLinesThatDoNotParseAreSkippedAndCounted) {
    struct Row {
        const char* line;
        bool valid;
    };
    // Valid lines show what is tolerated: decimal or hexadecimal ids, a signed info value, blanks
    // around fields, and a bar inside the pattern, since the last field takes the rest of the
    // line. 0xFFFFFFFF still fits 32 bits and reads back as -1, while 0x100000000 does not fit.
    // "616" fails because hex digits must come in pairs.
    const Row rows[] = {
        {"Ok.Text|1|2|repair|text:abc", true},
        {"Ok.Hex|0x10|-5|none|hex:61 62 63", true},
        {"Ok.Bar|1|0xFFFFFFFF|delete|text:a|b", true},
        {"  Ok.Blanks  | 7 | 8 | fail |text:zz", true},
        {"NoPattern|1|2|repair|text:", false},
        {"BadKind|1|2|repair|raw:abc", false},
        {"OddHex|1|2|repair|hex:616", false},
        {"BadAction|1|2|quarantine|text:abc", false},
        {"BadId|-1|2|repair|text:abc", false},
        {"BigInfo|1|0x100000000|repair|text:abc", false},
        {"|1|2|repair|text:abc", false},
        {"FourFields|1|2|repair", false},
        {"NotANumber|12ab|2|none|text:abc", false},
    };
    // A comment, an empty line and a blank line ending in CR LF. They count neither as signatures
    // nor as skipped lines, or the sums below would not add up.
    std::string text = "# comment\n\n   \r\n";
    long valid = 0;
    for (const Row& row : rows) {
        // CR LF endings check that the carriage return does not become part of a text pattern;
        // "text:abc" must still match a plain "abc".
        text += std::string(row.line) + "\r\n";
        valid += row.valid ? 1 : 0;
    }
    WriteSignatures(text);
    ASSERT_EQ(m_engine2->ReloadVirusLibrary(), 1);
    EXPECT_EQ(Control("signatures"), valid);
    // 13 rows with 4 valid ones leave 9 skipped.
    EXPECT_EQ(Control("skipped_lines"), static_cast<long>(std::size(rows)) - valid);

    RecordingCallBack cb;
    // One sample that matches all four. Ok.Text and Ok.Hex describe the same three bytes, and both
    // are reported.
    ASSERT_EQ(ScanBytes("abc a|b zz", cb), 1);
    EXPECT_EQ(cb.With("found"), (std::vector<std::string>{
                                    "found memory Ok.Text type=0 id=1 info=2",
                                    "found memory Ok.Hex type=0 id=16 info=-5",
                                    "found memory Ok.Bar type=0 id=1 info=-1",
                                    "found memory Ok.Blanks type=0 id=7 info=8",
                                }));
    // OnVirusId gets the position among the loaded signatures, not the id field: Ok.Hex has id 16
    // but is number 2.
    EXPECT_EQ(cb.With("virusid"), (std::vector<std::string>{"virusid 1", "virusid 2", "virusid 3", "virusid 4"}));
}

// ---- callback order

TEST_F(EngineTest, WalksNestedTarDepthFirstInTheDocumentedOrder) {
    // The expected list fixes three rules: the size question comes before the member is entered, a
    // nested tar is walked to its end before the next member, and the name and info events come
    // once, for the top object. "size 2048" is the inner tar: a 512-byte header, 15 bytes padded
    // to 512, and 1024 bytes of end blocks.
    const std::string path = Fixture("outer.tar", NestedTar());
    RecordingCallBack cb;
    ASSERT_EQ(ScanFile(path, cb), 1);
    const std::string inner = path + "/inner.tar";
    const std::vector<std::string> expected = {
        "name " + path + " 4",
        "info 1 pw=0",
        "info 3 pw=0",
        "size 5",
        "enter " + path + "/a.txt part=a.txt type=0 kind=0 parent=" + path + " p33=0",
        "size 2048",
        "enter " + inner + " part=inner.tar type=4 kind=0 parent=" + path + " p33=4",
        "size 15",
        "enter " + inner + "/dir/evil.bin part=dir/evil.bin type=0 kind=0 parent=" + inner + " p33=0",
        "virusid 1",
        "found " + inner + "/dir/evil.bin Repair.Me type=0 id=2001 info=1",
        "size 8",
        "enter " + path + "/b.exe part=b.exe type=3 kind=0 parent=" + path + " p33=3",
    };
    // Compares the full list, so an extra or a repeated callback fails as well as a missing one.
    EXPECT_EQ(cb.events, expected);
}

TEST_F(EngineTest, TopLevelStreamCarriesItsTypeButNoParent) {
    const std::string path = Fixture("outer.tar", NestedTar());
    RecordingCallBack cb;
    FileStream* stream = nullptr;
    // The stream is kept because its properties are read after the scan, which shows that the type
    // stays on the host's own stream.
    ASSERT_EQ(ScanFile(path, cb, &stream), 1);
    uint32_t type = 0;
    uint64_t payload = 0;
    EXPECT_FALSE(GetProp(stream, YAK_PROP_PARENT, &type, &payload));
    ASSERT_TRUE(GetProp(stream, YAK_PROP_FILETYPE, &type, &payload));
    // The property holds a variant of type 19 with the engine's file type in it, here 4 for a tar.
    EXPECT_EQ(type, 19u);
    EXPECT_EQ(payload, 4u);
    stream->Release();
}

TEST_F(EngineTest, ParentObjectsLeadUpToTheTopLevelStream) {
    const std::string path = Fixture("outer.tar", NestedTar());
    std::vector<std::string> chain;
    long touches = 0;
    // Climbs from the detected member to the top from inside the callback, while the member
    // streams and their parent objects are still alive.
    struct Walker : RecordingCallBack {
        std::vector<std::string>* chain;
        int32_t OnVirusFound(ITStream* stream, uint32_t, const char*, uint32_t, int32_t) override {
            ITStream* current = stream;
            // The walk owns one reference to `current` at any moment. Taking one on the first
            // stream lets the loop and the end release every stream in the same way.
            current->AddRef();
            for (;;) {
                uint32_t type = 0;
                uint64_t payload = 0;
                // The normal end of the climb: the top-level stream has no parent property.
                if (!GetProp(current, YAK_PROP_PARENT, &type, &payload)) break;
                auto* parent = reinterpret_cast<IYAKParentObject*>(static_cast<uintptr_t>(payload));
                parent->Touch();
                ITStream* up = nullptr;
                if (parent->GetParentStream(&up) != 1) break;
                // Released only after the parent object has answered, because that object was
                // reached through this stream.
                current->Release();
                current = up;
                chain->push_back(current->GetPath());
            }
            current->Release();
            return -1;
        }
    } walker;
    walker.chain = &chain;
    FileStream* stream = FileStream::Open(path);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(m_engine2->ScanStream2(stream, &walker), 1);
    stream->Release();
    touches = Control("parent_touch");
    EXPECT_EQ(chain, (std::vector<std::string>{path + "/inner.tar", path}));
    // Two steps up, from evil.bin to inner.tar and from there to the outer tar, with one Touch
    // each. The counter started at 0 after the reset in SetUp.
    EXPECT_EQ(touches, 2);
}

TEST_F(EngineTest, MailPartsAreMembersWithAttachmentPartKind) {
    // A part without a name is called after its position, counted from 1 over all parts, so the
    // last one is part3 although only two parts are nameless. The named part gets kind 14, the
    // others kind 1.
    const std::string mail = Mail({{"", "Hello there"}, {"evil.exe", "MZ DELETE-ME"}, {"", "bye"}});
    RecordingCallBack cb;
    ASSERT_EQ(ScanBytes(mail, cb), 1);
    EXPECT_EQ(cb.events.front(), "name memory 31");
    EXPECT_EQ(cb.With("enter"), (std::vector<std::string>{
                                    "enter memory/part1 part=part1 type=0 kind=1 parent=memory p33=0",
                                    "enter memory/evil.exe part=evil.exe type=3 kind=14 parent=memory p33=3",
                                    "enter memory/part3 part=part3 type=0 kind=1 parent=memory p33=0",
                                }));
    EXPECT_EQ(cb.With("size"), (std::vector<std::string>{"size 11", "size 12", "size 3"}));
    EXPECT_EQ(cb.With("found"), (std::vector<std::string>{"found memory/evil.exe Delete.Me type=3 id=2002 info=14"}));
}

TEST_F(EngineTest, TypeFactsAnswerPasswordTypeIdAndType77Questions) {
    struct Row {
        std::string bytes;
        std::vector<std::string> facts;  // every info event of the request
    };
    // The password answer depends on a member whose last path part is exactly ".password":
    // "sub/.password" counts and "x.password" does not. Each object gets "info 1" and then one
    // more kind: 2 with a type id, 5 for type 77, otherwise 3. A tar has that second event as
    // well.
    const Row rows[] = {
        {Tar({{"x.txt", "a"}, {"sub/.password", "secret"}}), {"info 1 pw=1", "info 3 pw=1"}},
        {Tar({{"x.password", "a"}}), {"info 1 pw=0", "info 3 pw=0"}},
        {"ZVTYPEID:3 rest", {"info 1 pw=0", "info 2 pw=0 typeid=3"}},
        {"ZVTYPE77 rest", {"info 1 pw=0", "info 5 pw=0 t77=1"}},
        {"plain", {"info 1 pw=0", "info 3 pw=0"}},
        {Tar({{"m", "ZVTYPEID:9"}, {"n", "ZVTYPE77"}}), {"info 1 pw=0", "info 3 pw=0"}},  // members report none
    };
    for (const Row& row : rows) {
        RecordingCallBack cb;
        ASSERT_EQ(ScanBytes(row.bytes, cb), 1);
        // Prints just the first 16 bytes of the sample, since a whole tar would flood the message.
        EXPECT_EQ(cb.With("info"), row.facts) << row.bytes.substr(0, 16);
    }
}

// ---- answer codes

TEST_F(EngineTest, HonoursEveryAnswerCode) {
    // One container with two members; the first holds two signatures.
    const std::string tar = Tar({{"m1", "SECOND NONE-ME"}, {"m2", "plain"}});
    // Short names for the events, so that each row below reads as a sequence. In the sample SECOND
    // stands before NONE-ME, yet fNone comes first, because detections follow the order of the
    // definitions and not their place in the data.
    const std::string n = "name memory 4";
    const std::string e1 = "enter memory/m1 part=m1 type=0 kind=0 parent=memory p33=0";
    const std::string e2 = "enter memory/m2 part=m2 type=0 kind=0 parent=memory p33=0";
    const std::string fNone = "found memory/m1 None.Me type=0 id=2004 info=3";
    const std::string fSecond = "found memory/m1 Second.Sig type=0 id=2005 info=1073742853";
    const std::string i1 = "info 1 pw=0", i3 = "info 3 pw=0";
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, int32_t>> rules;
        std::vector<std::string> events;
    };
    // Code 1 ends the whole scan, 0 leaves the current object and goes on with its neighbour, 5
    // asks for handling, and other codes carry on. After "found 0" the second signature of m1 is
    // not reported. "handled -1" means that a memory buffer could not be written, "handled -2"
    // that the signature's action is none.
    const std::vector<Row> rows = {
        {"all go on", {}, {n, i1, i3, "size 14", e1, "virusid 4", fNone, "virusid 5", fSecond, "size 5", e2}},
        {"name 1 stops", {{"name", 1}}, {n}},
        {"name 0 passes over", {{"name", 0}}, {n}},
        {"name 5 handles the top object", {{"name", 5}}, {n, "handled -1"}},
        {"size 1 stops", {{"size", 1}}, {n, i1, i3, "size 14"}},
        {"size 0 skips the member", {{"size 14", 0}}, {n, i1, i3, "size 14", "size 5", e2}},
        {"enter 1 stops", {{"enter memory/m1", 1}}, {n, i1, i3, "size 14", e1}},
        {"enter 0 skips", {{"enter memory/m1", 0}}, {n, i1, i3, "size 14", e1, "size 5", e2}},
        {"enter 5 handles the member",
         {{"enter memory/m1", 5}},
         {n, i1, i3, "size 14", e1, "handled -1", "size 5", e2}},
        {"found 1 stops", {{"found", 1}}, {n, i1, i3, "size 14", e1, "virusid 4", fNone}},
        {"found 0 ends the object", {{"found", 0}}, {n, i1, i3, "size 14", e1, "virusid 4", fNone, "size 5", e2}},
        {"found 5 handles once each",
         {{"found", 5}},
         {n, i1, i3, "size 14", e1, "virusid 4", fNone, "handled -2", "virusid 5", fSecond, "handled -2", "size 5",
          e2}},
        {"other codes go on",
         {{"found", 7}, {"size", 3}, {"enter", 2}},
         {n, i1, i3, "size 14", e1, "virusid 4", fNone, "virusid 5", fSecond, "size 5", e2}},
    };
    for (const Row& row : rows) {
        RecordingCallBack cb;
        cb.rules = row.rules;
        // The answer is 1 in every row: a scan that the host cuts short is not a failed scan.
        EXPECT_EQ(ScanBytes(tar, cb), 1) << row.what;
        EXPECT_EQ(cb.events, row.events) << row.what;
    }
}

// ---- handling

TEST_F(EngineTest, HandlesDetectionsInPlaceAtAnyDepth) {
    struct Row {
        const char* what;
        std::string payload;   // content of the innermost member
        std::string repaired;  // that member after handling
        std::string handled;   // the OnHandleResult event
        std::vector<std::pair<std::string, int32_t>> rules;
    };
    // A repair blanks the matched bytes and a delete blanks the whole member, both at the same
    // length: REPAIR-ME becomes 9 zero bytes and "x DELETE-ME y" becomes 13. Two occurrences of
    // one signature still give a single "handled" event.
    const std::vector<Row> rows = {
        {"repair zeroes every occurrence",
         "a REPAIR-ME b REPAIR-ME",
         std::string("a ") + std::string(9, '\0') + " b " + std::string(9, '\0'),
         "handled 0",
         {{"found", 5}}},
        {"delete zero-fills the member", "x DELETE-ME y", std::string(13, '\0'), "handled 0 deleted", {{"found", 5}}},
        {"fail writes nothing", "x FAIL-ME y", "x FAIL-ME y", "handled -3", {{"found", 5}}},
        {"none writes nothing", "x NONE-ME y", "x NONE-ME y", "handled -2", {{"found", 5}}},
        {"handling asked at entry deletes",
         "clean but wanted",
         std::string(16, '\0'),
         "handled 0 deleted",
         {{"enter " + std::string("TOP/inner.tar/deep/m"), 5}}},
    };
    for (const Row& row : rows) {
        // Neighbours before and after the member, on both levels, so that a write at a wrong
        // offset or of a wrong length damages something the final comparison sees.
        const std::string inner = Tar({{"before", "keep1"}, {"deep/m", row.payload}, {"after", "keep2"}});
        const std::string outer = Tar({{"head", "keep0"}, {"inner.tar", inner}});
        const std::string path = Fixture("top.tar", outer);
        RecordingCallBack cb;
        cb.rules = row.rules;
        // The rows are written before the temporary path is known, so TOP stands in for it. Rules
        // without TOP stay as they are.
        for (auto& rule : cb.rules) {
            const size_t at = rule.first.find("TOP");
            if (at != std::string::npos) rule.first.replace(at, 3, path);
        }
        FileStream* stream = nullptr;
        ASSERT_EQ(ScanFile(path, cb, &stream), 1) << row.what;
        EXPECT_EQ(cb.With("handled"), (std::vector<std::string>{row.handled})) << row.what;
        const bool wrote = row.repaired != row.payload;
        // The engine asks for write access only when it has something to write, so the fail and
        // none rows must leave the stream read-only.
        EXPECT_EQ(stream->reopenCalls, wrote ? 1 : 0) << row.what;
        stream->Release();
        // Builds the expected archive from scratch. The two can be equal byte for byte only
        // because handling keeps the member's length, and with it the size and checksum in the tar
        // header.
        const std::string expectedInner = Tar({{"before", "keep1"}, {"deep/m", row.repaired}, {"after", "keep2"}});
        EXPECT_EQ(zvtest::ReadFile(path), Tar({{"head", "keep0"}, {"inner.tar", expectedInner}})) << row.what;
    }
}

TEST_F(EngineTest, DeletingATopLevelFileRemovesItAndMarksTheStream) {
    const std::string path = Fixture("gone.bin", "head DELETE-ME tail");
    RecordingCallBack cb;
    cb.rules = {{"found", 5}};
    FileStream* stream = nullptr;
    ASSERT_EQ(ScanFile(path, cb, &stream), 1);
    EXPECT_EQ(cb.With("handled"), (std::vector<std::string>{"handled 0 deleted"}));
    // Unlike a member, which is overwritten with zeros, a top-level file is removed from the disk.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    uint32_t type = 0;
    uint64_t payload = 0;
    // The stream object outlives its file. The mark is a variant of type 11 with the value 1, and
    // it is what the recording callback turned into "deleted" above.
    ASSERT_TRUE(GetProp(stream, YAK_PROP_DELETED, &type, &payload));
    EXPECT_EQ(type, 11u);
    EXPECT_EQ(payload, 1u);
    stream->Release();
}

TEST_F(EngineTest, WritesThatCannotHappenReportMinusOne) {
    // A memory buffer is never written.
    RecordingCallBack memory;
    memory.rules = {{"found", 5}};
    const std::string bytes = "x REPAIR-ME DELETE-ME";
    ASSERT_EQ(ScanBytes(bytes, memory), 1);
    // Both detections are reported and both attempts fail, so a failed handling does not end the
    // scan.
    EXPECT_EQ(memory.With("handled"), (std::vector<std::string>{"handled -1", "handled -1"}));
    EXPECT_EQ(bytes, "x REPAIR-ME DELETE-ME");

    // A file stream that cannot be reopened for writing is reopened for reading and left alone.
    const std::string content = Tar({{"m", "REPAIR-ME"}, {"n", "DELETE-ME"}});
    const std::string path = Fixture("ro.tar", content);
    FileStream* stream = FileStream::Open(path);
    ASSERT_NE(stream, nullptr);
    // Set after Open, which does not look at it; it changes what ReopenWritable does when the
    // engine asks.
    stream->readOnlyFile = true;
    RecordingCallBack cb;
    cb.rules = {{"found", 5}};
    ASSERT_EQ(m_engine2->ScanStream2(stream, &cb), 1);
    EXPECT_EQ(cb.With("handled"), (std::vector<std::string>{"handled -1", "handled -1"}));
    EXPECT_EQ(cb.With("found").size(), 2u) << "the stream still reads after the failed reopen";
    // Two detections but one attempt: after a refusal the engine does not ask the same stream
    // again.
    EXPECT_EQ(stream->reopenCalls, 1);
    stream->Release();
    EXPECT_EQ(zvtest::ReadFile(path), content);
}

// ---- options and limits

TEST_F(EngineTest, OptionsLimitTheWalk) {
    // Depth 1: d1.tar and f1; depth 2: d2.tar and f2; depth 3: f3.
    const std::string d2 = Tar({{"f3", "3"}});
    // Each tar holds a nested tar first and a plain file after it, so the walk enters d1.tar,
    // d2.tar, f3, f2 and f1, five members in all. The file limit cuts this sequence.
    const std::string d1 = Tar({{"d2.tar", d2}, {"f2", "2"}});
    const std::string top = Tar({{"d1.tar", d1}, {"f1", "1"}});
    // A limit that leaves members out fails the request (answer 0) after the members it let through;
    // "unpack off" is the host's choice not to look inside and is not a failure.
    struct Row {
        const char* what;
        uint32_t option;
        uint32_t type;
        uint64_t value;
        size_t entered;
        uint8_t answer;
    };
    // With two levels f3 is left out, which gives 4 entered; with one level just d1.tar and f1
    // remain. Three files are d1.tar, d2.tar and f3, since the count follows the depth-first
    // order. The package limit is inclusive: a size equal to the limit passes, while one byte less
    // lets nothing in.
    const Row rows[] = {
        {"defaults", 0, 0, 0, 5, 1},
        {"levels 3", YAK_OPT_SCANLEVELS, YAK_VT_INT, 3, 5, 1},
        {"levels 2", YAK_OPT_SCANLEVELS, YAK_VT_INT, 2, 4, 0},
        {"levels 1", YAK_OPT_SCANLEVELS, YAK_VT_INT, 1, 2, 0},
        {"levels 0", YAK_OPT_SCANLEVELS, YAK_VT_INT, 0, 0, 0},
        {"files 5", YAK_OPT_SCANFILES, YAK_VT_INT, 5, 5, 1},
        {"files 3", YAK_OPT_SCANFILES, YAK_VT_INT, 3, 3, 0},
        {"files 0", YAK_OPT_SCANFILES, YAK_VT_UI4, 0, 0, 0},
        {"package below the top", YAK_OPT_MAXPACKAGESIZE, YAK_VT_UI8, top.size() - 1, 0, 0},
        {"package equal to the top", YAK_OPT_MAXPACKAGESIZE, YAK_VT_UI8, top.size(), 5, 1},
        {"unpack off", YAK_OPT_UNPACK, YAK_VT_BOOL, 0, 0, 1},
    };
    for (const Row& row : rows) {
        // A new engine for each row, so that the limit of one row cannot carry over into the next.
        Ref<IYAKEngine> engine;
        Ref<IYAKEngine2> engine2;
        ASSERT_EQ(EngineLibrary::Get().create(engine.Out()), 1);
        ASSERT_EQ(engine->QueryInterface(IID_YAKEngine2, reinterpret_cast<void**>(engine2.Out())), 1);
        ASSERT_EQ(engine2->Init2(EngineDir().c_str(), m_defs.Path().c_str()), 1);
        if (row.option != 0) {
            YAKEngineOptionValue v;
            v.type = row.type;
            // Copies all 8 bytes whatever the type says; the engine picks the part that fits the
            // type code.
            std::memcpy(v.value, &row.value, 8);
            ASSERT_EQ(engine2->SetConfig(row.option, &v), 1) << row.what;
        }
        RecordingCallBack cb;
        EXPECT_EQ(engine2->ScanMemory(nullptr, top.data(), top.size(), &cb), row.answer) << row.what;
        EXPECT_EQ(cb.With("enter").size(), row.entered) << row.what;

        // The same limit through the first interface's configuration, at Init and by ModifyConfig.
        if (row.option == 0) continue;
        YAKEngineConfig config;
        // Maps each option to its field in the configuration block, so that both interfaces can be
        // held to the same expected numbers. A new option in the table needs a case here, or the
        // scan via Init would run with the defaults.
        switch (row.option) {
            case YAK_OPT_SCANLEVELS:
                config.scanLevels = static_cast<uint32_t>(row.value);
                break;
            case YAK_OPT_SCANFILES:
                config.scanFiles = static_cast<uint32_t>(row.value);
                break;
            case YAK_OPT_MAXPACKAGESIZE:
                config.maxPackageSize = row.value;
                break;
            case YAK_OPT_UNPACK:
                config.unpack = static_cast<uint8_t>(row.value);
                break;
        }
        Ref<IYAKEngine> first;
        ASSERT_EQ(EngineLibrary::Get().create(first.Out()), 1);
        ASSERT_EQ(first->Init(EngineDir().c_str(), &config), 1);
        RecordingCallBack viaInit;
        EXPECT_EQ(first->ScanMemory(nullptr, top.data(), top.size(), &viaInit), row.answer) << row.what;
        EXPECT_EQ(viaInit.With("enter").size(), row.entered) << row.what << " via Init";
        // ModifyConfig replaces the whole block, so default values lift the limit given at Init
        // and all five members are entered again.
        YAKEngineConfig defaults;
        ASSERT_EQ(first->ModifyConfig(&defaults), 1);
        RecordingCallBack afterModify;
        ASSERT_EQ(first->ScanMemory(nullptr, top.data(), top.size(), &afterModify), 1);
        EXPECT_EQ(afterModify.With("enter").size(), 5u) << row.what << " after ModifyConfig";
    }
}

// The default limits: what lies beyond them is left out, the members before are reported, and the
// request answers 0.
TEST_F(EngineTest, DefaultLimitsFailTheRequestAfterWhatTheyLetThrough) {
    // The depth counts the tars around each other: 1 is a tar with bottom.txt alone. With 10 the
    // file is still reached; with 11 it lies one level too deep, so 10 members are entered and the
    // detection is missed.
    auto nested = [](int depth) {
        std::string inner = Tar({{"bottom.txt", "REPAIR-ME"}});
        for (int i = 1; i < depth; ++i) inner = Tar({{"level.tar", inner}});
        return inner;
    };
    // The detection sits in the first member, which shows that what was found before the limit is
    // still reported although the request answers 0.
    auto members = [](int count) {
        std::vector<TarEntry> entries = {{"first.txt", "DELETE-ME"}};
        for (int i = 1; i < count; ++i) entries.push_back({"m" + std::to_string(i), "x"});
        return Tar(entries);
    };
    auto parts = [](int count) {
        std::vector<MailPart> list = {{"first.txt", "DELETE-ME"}};
        for (int i = 1; i < count; ++i) list.push_back({"", "x"});
        return Mail(list);
    };
    const std::string mailHead = "From: x\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\nDELETE-ME\r\n";
    std::string bigTarHead = Tar({{"first.txt", "DELETE-ME"}});
    // Removes the 1024 bytes of end blocks, so that the header appended next is read as a second
    // member and not hidden behind the end of the archive.
    bigTarHead.resize(bigTarHead.size() - 1024);
    bigTarHead += zvengine::TarHeader("big.bin", 101ull << 20, '0');
    struct Row {
        const char* what;
        std::string head;
        // Lets a row describe a huge file through its head alone.
        uint64_t size;  // a hole after the head up to this size; 0: the head alone
        size_t entered;
        size_t found;
        uint8_t answer;
    };
    // The count rows sit on both sides of the limit: 1000 passes, and 1001 enters 1000 and answers
    // 0. The two size rows enter nothing, not even their small first member, because the size of
    // the whole container is checked before the walk starts.
    const std::vector<Row> rows = {
        {"nesting 10", nested(10), 0, 10, 1, 1},
        {"nesting 11", nested(11), 0, 10, 0, 0},
        {"1000 tar members", members(1000), 0, 1000, 1, 1},
        {"1001 tar members", members(1001), 0, 1000, 1, 0},
        {"1000 mail parts", parts(1000), 0, 1000, 1, 1},
        {"1001 mail parts", parts(1001), 0, 1000, 1, 0},
        {"tar over 100 MiB", bigTarHead, bigTarHead.size() + (101ull << 20) + 1024, 0, 0, 0},
        {"mail over 64 MiB", mailHead, 65ull << 20, 0, 0, 0},
    };
    for (const Row& row : rows) {
        const std::string path = Fixture("limits.bin", row.head);
        if (row.size > 0) {
            // Growing a file this way leaves a hole that reads as zeros, so the test does not have
            // to write 101 MiB of data.
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(row.size)), 0);
        }
        RecordingCallBack cb;
        EXPECT_EQ(ScanFile(path, cb), row.answer) << row.what;
        EXPECT_EQ(cb.With("enter").size(), row.entered) << row.what;
        EXPECT_EQ(cb.With("found").size(), row.found) << row.what;
    }
}

TEST_F(EngineTest, RecordsEveryOptionAndRefusesWhatItCannotTake) {
    // Sends one raw option with a free choice of type code, so that the test can also pass types
    // the engine refuses.
    auto set = [&](uint32_t option, uint32_t type, uint64_t value) {
        YAKEngineOptionValue v;
        v.type = type;
        std::memcpy(v.value, &value, 8);
        return m_engine2->SetConfig(option, &v);
    };
    EXPECT_EQ(set(26, YAK_VT_BOOL, 1), 1);
    EXPECT_EQ(set(5, YAK_VT_INT, 5), 1);
    EXPECT_EQ(set(4, YAK_VT_UI8, 0x123456789ull), 1);
    // The same 32 bits are read in two ways: the option record keeps them as the signed value -1,
    // while the level limit in the configuration becomes 0xFFFFFFFF.
    EXPECT_EQ(set(2, YAK_VT_INT, 0xFFFFFFFFull), 1);
    EXPECT_EQ(set(3, 8, 1), 0) << "type code 8 is not one the engine takes";
    EXPECT_EQ(m_engine2->SetConfig(3, nullptr), 0);
    // Refuses the one option named by the value; option 11 still passes right after it.
    // "fail_options" below refuses every option, and ModifyConfig too.
    Control("refuse_option", 12);
    EXPECT_EQ(set(12, YAK_VT_BOOL, 1), 0);
    EXPECT_EQ(set(11, YAK_VT_BOOL, 1), 1);
    Control("fail_options", 1);
    EXPECT_EQ(set(11, YAK_VT_BOOL, 0), 0);
    YAKEngineConfig config;
    EXPECT_EQ(m_engine->ModifyConfig(&config), 0);

    EXPECT_EQ(Control("option_value", 26), 1);
    EXPECT_EQ(Control("option_type", 26), static_cast<long>(YAK_VT_BOOL));
    EXPECT_EQ(Control("option_value", 4), 0x123456789l);
    EXPECT_EQ(Control("cfg_package"), 0x123456789l);
    EXPECT_EQ(Control("option_value", 2), -1) << "a signed option keeps its sign in the record";
    EXPECT_EQ(Control("cfg_levels"), 0xFFFFFFFFl);
    // One accepted call for option 11; the refused second one is not counted, and option 12 was
    // refused the only time it came.
    EXPECT_EQ(Control("option_times", 11), 1);
    EXPECT_EQ(Control("option_times", 12), 0);
    EXPECT_EQ(Control("option_value", 3), -1) << "never arrived";
    // Counts every SetConfig call, refused ones included: five at the start, the null value, then
    // 12, 11 and 11 again. ModifyConfig is not part of it.
    EXPECT_EQ(Control("options"), 9);
    std::vector<std::string> options;
    for (const std::string& line : JournalLines()) {
        // Leaves out the lines from SetUp, so that the expected list holds just what this test
        // caused.
        if (line.compare(0, 7, "option ") == 0 || line.compare(0, 7, "modify ") == 0) options.push_back(line);
    }
    // Refused calls are journalled as well, with "refused" at the end. The last line shows the
    // default configuration that was turned down; its "0a000000" is the default of 10 levels in
    // little-endian order.
    EXPECT_EQ(options, (std::vector<std::string>{
                           "option 26 type=11 value=1",
                           "option 5 type=22 value=5",
                           "option 4 type=21 value=4886718345",
                           "option 2 type=22 value=-1",
                           "option 3 type=8 value=0 refused",
                           "option 3 refused null value",
                           "option 12 type=11 value=1 refused",
                           "option 11 type=11 value=1",
                           "option 11 type=11 value=0 refused",
                           "modify config=0000000000000000000000000a000000e8030000000000000000400600000000"
                           "0000a000010101010101000000000000 refused",
                       }));
}

// ---- unload, reload and concurrency

TEST_F(EngineTest, UnloadDropsTheDefinitionsAndReloadReadsTheFileAgain) {
    const std::string sample = "NEW-ONE and REPAIR-ME";
    ASSERT_EQ(m_engine2->UnloadVirusLibrary(), 1);
    RecordingCallBack whileUnloaded;
    // No definitions means no callback at all, not even the name event, and the answer 0.
    EXPECT_EQ(ScanBytes(sample, whileUnloaded), 0);
    EXPECT_TRUE(whileUnloaded.events.empty());
    EXPECT_EQ(Control("violations"), 1);

    // The file changes while nothing is loaded. The scan after the reload finds New.One and no
    // longer REPAIR-ME, which proves that the file was read again and not restored from memory.
    WriteSignatures("New.One|9|1|none|text:NEW-ONE\n");
    ASSERT_EQ(m_engine2->ReloadVirusLibrary(), 1);
    RecordingCallBack reloaded;
    ASSERT_EQ(ScanBytes(sample, reloaded), 1);
    EXPECT_EQ(reloaded.With("found"), (std::vector<std::string>{"found memory New.One type=0 id=9 info=1"}));

    // A failed reload keeps nothing after an unload, but the scans that follow are no violation.
    ASSERT_EQ(m_engine2->UnloadVirusLibrary(), 1);
    // Makes the reload fail although the file is in order, and the engine is then left without
    // definitions.
    Control("fail_reload", 1);
    EXPECT_EQ(m_engine2->ReloadVirusLibrary(), 0);
    RecordingCallBack afterFailure;
    EXPECT_EQ(ScanBytes(sample, afterFailure), 0);
    // Still the one violation from the scan before the first reload. A scan between an unload and
    // a reload is the host's mistake; one after a failed reload is refused without blame.
    EXPECT_EQ(Control("violations"), 1);

    const std::vector<std::string> lines = JournalLines();
    std::vector<std::string> flow;
    for (const std::string& line : lines) {
        // The blank in "scan " keeps the "scan-end" lines out, while "reload" is compared without
        // one so that "reload failed knob" gets in.
        if (line.compare(0, 5, "scan ") == 0 || line.compare(0, 6, "reload") == 0 || line == "unload" ||
            line.compare(0, 9, "violation") == 0) {
            flow.push_back(line);
        }
    }
    EXPECT_EQ(flow, (std::vector<std::string>{
                        "unload",
                        "scan memory memory",
                        "violation scan memory while the definitions are unloaded",
                        "reload",
                        "scan memory memory",
                        "unload",
                        "reload failed knob",
                        "scan memory memory",
                        "scan memory refused no definitions",
                    }));
}

TEST_F(EngineTest, ConcurrentScansAreCountedAndAnUnloadAmongThemIsAViolation) {
    // Keeps each scan inside the engine long enough for all eight to be there together; without
    // the delay the early ones could be gone before the last one starts.
    Control("scan_delay_ms", 400);
    const std::string tar = Tar({{"m", "x REPAIR-ME"}});
    constexpr int kThreads = 8;
    std::atomic<int> found{0};
    // Counted in atomics and checked after the join, so that the worker threads themselves raise
    // no test failures.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            RecordingCallBack cb;
            if (ScanBytes(tar, cb) == 1) ++ok;
            found += static_cast<int>(cb.With("found").size());
        });
    }
    while (Control("active") < kThreads) std::this_thread::yield();
    // Every scan counts itself in before it takes the definitions; give the last one time to take them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The engine still answers 1 and does not wait for the scans. It notes the call as a
    // violation, because a host should let its scans finish first.
    EXPECT_EQ(m_engine2->UnloadVirusLibrary(), 1);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads) << "scans already inside keep the definitions they started with";
    EXPECT_EQ(found.load(), kThreads);
    // All eight were inside at the same moment, which confirms that the unload met running scans.
    EXPECT_EQ(Control("peak"), kThreads);
    EXPECT_EQ(Control("active"), 0);
    EXPECT_EQ(Control("violations"), 1);
    EXPECT_NE(JournalText().find("violation unload with 8 scans in flight"), std::string::npos);
}

TEST_F(EngineTest, ScansOnManyThreadsSeeWholeStatesWhileAnotherThreadChangesThem) {
    // Scans take the object's state without a lock while options, reloads and unloads replace it; with the
    // journal off nothing is written, and the counters still come out exact.
    const std::vector<std::string> before = JournalLines();
    // Control answers the previous value, so 1 says that the journal was on. It goes off before
    // the threads start, and the comparison with `before` at the end proves that thousands of
    // calls wrote no line.
    ASSERT_EQ(Control("journal", 0), 1);
    const std::string tar = Tar({{"m1", "x REPAIR-ME"}, {"m2", "x REPAIR-ME"}, {"m3", "x REPAIR-ME"},
                                 {"m4", "x REPAIR-ME"}, {"m5", "x REPAIR-ME"}, {"m6", "x REPAIR-ME"}});
    // Sets the limit on the number of files, the one value that the changer thread switches back
    // and forth.
    auto files = [&](uint32_t limit) {
        YAKEngineOptionValue v;
        v.type = YAK_VT_UI4;
        std::memcpy(v.value, &limit, sizeof(limit));
        return m_engine2->SetConfig(YAK_OPT_SCANFILES, &v);
    };
    constexpr int kThreads = 8;
    constexpr int kScans = 300;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> answered{0};
    // Alternates between a limit of 2, which cuts the six members short, and 1000, which does not.
    // Every sixteenth round also reloads the definitions, so a scan can meet either change at any
    // moment.
    std::thread changer([&] {
        for (uint32_t round = 0; !done.load(); ++round) {
            files(round % 2 == 0 ? 2 : 1000);
            if (round % 16 == 0) m_engine2->ReloadVirusLibrary();
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kScans; ++n) {
                RecordingCallBack cb;
                const uint8_t answer = ScanBytes(tar, cb);
                ++answered;
                // Two outcomes are whole: 2 members with answer 0, or 6 with answer 1, each member
                // with its detection. Four members entered, for example, would mean that the limit
                // changed in the middle of a walk.
                const size_t entered = cb.With("enter").size();
                // All six members answer 1; the limit of two leaves four out and answers 0.
                if ((entered != 2 && entered != 6) || cb.With("found").size() != entered ||
                    answer != (entered == 6 ? 1 : 0)) {
                    ++torn;
                }
            }
        });
    }
    // The scanning threads are joined first, so the changer keeps working against them to the end.
    // The flag must be set before the changer is joined, or its loop would not stop.
    for (std::thread& t : threads) t.join();
    done = true;
    changer.join();
    EXPECT_EQ(answered.load(), kThreads * kScans);
    EXPECT_EQ(torn.load(), 0) << "every scan walks under one whole file limit";
    // 8 threads with 300 scans each make 2400; a lost update in a counter would show here.
    EXPECT_EQ(Control("scans"), kThreads * kScans);
    EXPECT_EQ(Control("active"), 0);
    EXPECT_EQ(Control("violations"), 0);
    EXPECT_EQ(Control("streams_alive"), 0);
    EXPECT_EQ(JournalLines(), before);

    // An unload among scans on many threads: the scans after it are violations, each counted once.
    ASSERT_EQ(m_engine2->UnloadVirusLibrary(), 1);
    // The joined threads are dropped so that the vector can be filled again.
    threads.clear();
    std::atomic<int> refused{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            RecordingCallBack cb;
            if (ScanBytes(tar, cb) == 0 && cb.events.empty()) ++refused;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(refused.load(), kThreads);
    // No violation was counted before the unload, so the number is exactly one for each of the
    // eight refused scans.
    EXPECT_EQ(Control("violations"), kThreads);
    EXPECT_EQ(JournalLines(), before);
    // Turns the journal on again; the answer 0 confirms that it had stayed off all along.
    EXPECT_EQ(Control("journal", 1), 0);
}

// ---- ScanTyped and the process interface

TEST_F(EngineTest, ScanTypedWritesATerminatedNameUnlessTheKnobSaysOtherwise) {
    // The sample matches Second.Sig as well, but this call has room for one name, and Repair.Me
    // comes first in the definitions.
    const std::string path = Fixture("typed.bin", "... Second SECOND REPAIR-ME");
    FileStream* stream = FileStream::Open(path);
    ASSERT_NE(stream, nullptr);
    struct Row {
        uint32_t size;
        bool unterminated;
        std::string name;
    };
    // With 5 bytes the name is cut to "Repa" to leave room for the terminator. The unterminated
    // case fills all 12 bytes by repeating the name: the 9 characters of "Repair.Me" and then
    // "Rep".
    for (const Row& row : {Row{128, false, "Repair.Me"}, Row{5, false, "Repa"}, Row{12, true, "Repair.MeRep"}}) {
        Control("unterminated_name", row.unterminated ? 1 : 0);
        char buffer[128];
        // A fill byte that is neither a terminator nor part of the name, so that bytes the engine
        // did not write can be recognised.
        std::memset(buffer, 0x7F, sizeof(buffer));
        uint32_t id = 0;
        int32_t info = 0;
        ASSERT_EQ(m_engine2->ScanTyped(stream, 3, buffer, row.size, &id, &info), 1);
        EXPECT_EQ(std::string(buffer, row.name.size()), row.name);
        // For the terminated rows this is the zero after the name, at index 9 or 4. For the
        // unterminated one it is index 12, the first byte beyond the given size, which must still
        // hold the fill.
        EXPECT_EQ(buffer[row.name.size()], row.unterminated ? 0x7F : 0) << "nothing is written past the size";
        EXPECT_EQ(id, 2001u);
        EXPECT_EQ(info, 1);
    }
    stream->Release();
    Control("unterminated_name", 0);
    const std::string cleanPath = Fixture("clean.bin", "nothing here");
    FileStream* clean = FileStream::Open(cleanPath);
    char buffer[128] = {};
    uint32_t id = 0;
    int32_t info = 0;
    // Unlike the scans with a callback, which answer 1 for a clean object too, this call answers 1
    // for a detection and 0 for none.
    EXPECT_EQ(m_engine2->ScanTyped(clean, 3, buffer, sizeof(buffer), &id, &info), 0);
    EXPECT_EQ(buffer[0], 0);
    clean->Release();
    EXPECT_NE(JournalText().find("scan typed " + path + " type=3"), std::string::npos);
}

TEST_F(EngineTest, ProcessScansWalkLikeStreamScans) {
    const std::string path = Fixture("proc.tar", NestedTar());
    Ref<IYAKProcessEngine> process;
    ASSERT_EQ(m_engine2->QueryInterface(IID_YAKProcessEngine, reinterpret_cast<void**>(process.Out())), 1);
    RecordingCallBack viaStream, viaProcess, viaModules;
    ASSERT_EQ(ScanFile(path, viaStream), 1);
    FileStream* stream = FileStream::Open(path);
    ASSERT_EQ(process->ScanProcess(stream, &viaProcess), 1);
    // The same stream serves a second scan without being reopened, because its reads carry their
    // own offsets.
    ASSERT_EQ(process->ScanProcessModules(stream, 1, &viaModules), 1);
    // Either argument missing is refused. Neither call adds an event, since viaProcess is compared
    // with the stream scan further down.
    EXPECT_EQ(process->ScanProcess(nullptr, &viaProcess), 0);
    EXPECT_EQ(process->ScanProcess(stream, nullptr), 0);
    stream->Release();
    // The full event lists must match, so the process interface may not differ in order, names or
    // types.
    EXPECT_EQ(viaProcess.events, viaStream.events);
    EXPECT_EQ(viaModules.events, viaStream.events);
    EXPECT_NE(JournalText().find("scan modules " + path + " mode=1"), std::string::npos);
}

// ---- control surface

TEST_F(EngineTest, JournalCanBeTurnedOffWhileCountersGoOn) {
    const std::vector<std::string> before = JournalLines();
    EXPECT_EQ(Control("journal", 0), 1);
    RecordingCallBack cb;
    ASSERT_EQ(ScanBytes("x", cb), 1);
    // The scan ran while the journal was off, so the lines are unchanged, yet the scan counter
    // below has moved.
    EXPECT_EQ(JournalLines(), before);
    EXPECT_EQ(Control("scans"), 1);
    EXPECT_EQ(Control("journal", 1), 0);
    ASSERT_EQ(ScanBytes("x", cb), 1);
    std::vector<std::string> after = before;
    // Each scan writes a line at its start and one at its end, the latter with the answer. The
    // scan made with the journal off is not added afterwards.
    after.insert(after.end(), {"scan memory memory", "scan-end memory 1"});
    EXPECT_EQ(JournalLines(), after);
    EXPECT_EQ(Control("journal_dropped"), 0);
    // An unknown key answers -1, so a misspelt key does not look like a counter at 0.
    EXPECT_EQ(Control("no such key"), -1);
}

// Uses a child process because the environment is read once, at the first use of the library, and
// this process may already have passed that point. It needs no engine object, hence no fixture.
TEST(EngineEnvironment, KnobsAreReadFromTheEnvironmentAtFirstUse) {
    // Covers the parsing as well: the unknown name is passed over, and a knob without "=" and a
    // value keeps its 0, as the last line of the output shows.
    const std::string env = "ZVSDK_ENGINE='no_engine2=1,scan_delay_ms=7,bogus=3,fail_init' ";
    const zvtest::CommandResult r =
        zvtest::RunCommand(env + ZVTEST_ENGINE_ENV_PROBE + " " + EngineDir() + "/libengine.so");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "no_engine2=1\nscan_delay_ms=7\nfail_init=0\n");
}

TEST_F(EngineTest, FixtureToolBuildsContainersTheEngineWalks) {
    const std::string tool = ZVTEST_ENGINE_FIXTURE_TOOL;
    const std::string dir = m_files.Path();
    const std::string payload = Fixture("payload.bin", "xx DELETE-ME xx");
    auto run = [&](const std::string& args) { return zvtest::RunCommand(tool + " " + args).exitCode; };
    // "name=@file" takes the content from a file and "name=text" takes the text itself. The tar
    // has to be built first, since the mail below packs it.
    ASSERT_EQ(run("tar " + dir + "/in.tar evil.bin=@" + payload + " note.txt=hello"), 0);
    // A mail part may have no name, so "=body" is accepted here, while the same form for a tar is
    // an error below.
    ASSERT_EQ(run("mail " + dir + "/m.eml =body in.tar=@" + dir + "/in.tar"), 0);
    // The tool answers 2 for a command it cannot understand and 1 when an input file cannot be
    // read.
    EXPECT_EQ(run("zip " + dir + "/x"), 2);
    EXPECT_EQ(run("tar " + dir + "/x =nameless"), 2);
    EXPECT_EQ(run("tar " + dir + "/x a=@" + dir + "/missing"), 1);

    RecordingCallBack cb;
    ASSERT_EQ(ScanFile(dir + "/m.eml", cb), 1);
    const std::string mail = dir + "/m.eml";
    EXPECT_EQ(cb.With("enter"),
              (std::vector<std::string>{
                  "enter " + mail + "/part1 part=part1 type=0 kind=1 parent=" + mail + " p33=0",
                  "enter " + mail + "/in.tar part=in.tar type=4 kind=14 parent=" + mail + " p33=4",
                  "enter " + mail + "/in.tar/evil.bin part=evil.bin type=0 kind=0 parent=" + mail + "/in.tar p33=0",
                  "enter " + mail + "/in.tar/note.txt part=note.txt type=0 kind=0 parent=" + mail + "/in.tar p33=0",
              }));
    // The detection sits two containers deep, in a tar inside a mail, so this also checks that the
    // tool's output nests correctly.
    EXPECT_EQ(cb.With("found"),
              (std::vector<std::string>{"found " + mail + "/in.tar/evil.bin Delete.Me type=0 id=2002 info=14"}));
}

TEST_F(EngineTest, MalformedContainersStopWhereTheyBreak) {
    // Member "a" takes a 512-byte header and one 512-byte data block, so the second header starts
    // at offset 1024. The damage below is done there, which leaves "a" readable in front of it.
    const std::string twoMembers = Tar({{"a", "AAAA"}, {"b", std::string(2000, 'b')}});
    std::string badSecondChecksum = twoMembers;
    // Changes the first byte of the name in the second header and leaves its checksum as it was.
    badSecondChecksum[1024] = 'z';
    std::string badSize = twoMembers;
    // The size field starts 124 bytes into a tar header. Nines are not octal digits.
    std::memcpy(&badSize[1024 + 124], "99999999999", 11);
    // A size field of the second header rewritten, with its checksum made right again.
    auto secondSize = [&](const std::string& field) {
        std::string tar = twoMembers;
        // Copies 12 bytes, so the field passed in must be that long. The callers give the length
        // explicitly, because the base-256 value contains zero bytes at which a plain string would
        // end.
        std::memcpy(&tar[1024 + 124], field.data(), 12);
        zvengine::SealTarHeader(&tar, 1024);
        return tar;
    };
    // Records that name the next member: a GNU long name, a pax header, and ones that do not parse.
    auto before = [](const std::string& record, char type) {
        std::string tar;
        // Puts one special record in front of a tar with the member "f". If the record applies,
        // "f" is entered under the new name; if it is ignored, as with the global header, it stays
        // "f".
        zvengine::AppendTarMember(&tar, "././@LongLink", record, type);
        return tar + Tar({{"f", "1"}});
    };
    const std::string unclosedMail =
        "From: x\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\none\r\n--B\r\n\r\ntwo";
    // The engine stops where the container breaks, after the members before it, and answers 0: it could
    // not look at everything.
    struct Row {
        const char* what;
        std::string bytes;
        int32_t type;
        std::vector<std::string> members;  // member paths entered
        uint8_t answer;
    };
    // In the first row 2536 is 1024 for "a", 512 for the second header and 1000 of the 2000 bytes
    // of "b". "100000000000" in octal is 8 to the power of 11, which is 8 GiB. Data cut below one
    // header block is not taken for a tar, so it counts as a plain object with type 0 and answer
    // 1, while a tar that breaks later answers 0.
    const std::vector<Row> rows = {
        {"member cut short", twoMembers.substr(0, 2536), 4, {"a"}, 0},
        {"bad checksum further on", badSecondChecksum, 4, {"a"}, 0},
        {"size that is not octal", badSize, 4, {"a"}, 0},
        {"size of 8 GiB", secondSize(std::string("100000000000", 12)), 4, {"a"}, 0},
        {"base-256 size", secondSize(std::string("\x80\0\0\0\0\0\0\0\0\0\x10\0", 12)), 4, {"a"}, 0},
        {"only regular entries",
         Tar({{"d", "", '5'}, {"pax", zvengine::PaxRecord("mtime", "10"), 'x'}, {"f", "1"}, {"l", "", '2'}}), 4, {"f"},
         1},
        {"GNU long name", before(std::string("long/name.txt\0", 14), 'L'), 4, {"long/name.txt"}, 1},
        {"pax path and size", before(zvengine::PaxRecord("path", "p/x.txt") + zvengine::PaxRecord("size", "1"), 'x'), 4,
         {"p/x.txt"}, 1},
        {"global pax header", before(zvengine::PaxRecord("path", "g.txt"), 'g'), 4, {"f"}, 1},
        {"pax record longer than its header", before("99 path=x\n", 'x'), 4, {}, 0},
        {"pax record without a length", before("path=x\n", 'x'), 4, {}, 0},
        {"pax size that is not a number", before(zvengine::PaxRecord("size", "1x"), 'x'), 4, {}, 0},
        {"long name record without a member after it", twoMembers.substr(0, 1024) + before("n", 'L').substr(0, 1024),
         4, {"a"}, 0},
        {"header block cut off", twoMembers.substr(0, 511), 0, {}, 1},
        {"mail without its closing line", unclosedMail, 31, {"part1", "part2"}, 1},
        {"mail without parts", "From: x\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\nno parts", 31, {}, 1},
        {"not a header first", "no header\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n", 0, {}, 1},
        {"multipart without boundary", "From: x\r\nContent-Type: multipart/mixed\r\n\r\n--B\r\n", 0, {}, 1},
        {"empty object", "", 0, {}, 1},
    };
    for (const Row& row : rows) {
        RecordingCallBack cb;
        EXPECT_EQ(ScanBytes(row.bytes, cb), row.answer) << row.what;
        // The type in the first event shows whether the bytes were recognised as a container,
        // which tells "not a container" apart from "a container without members".
        EXPECT_EQ(cb.events.front(), "name memory " + std::to_string(row.type)) << row.what;
        std::vector<std::string> entered;
        // "enter memory/" has 13 characters, so the member path starts there and runs up to the
        // next blank.
        for (const std::string& e : cb.With("enter memory/")) entered.push_back(e.substr(13, e.find(' ', 13) - 13));
        EXPECT_EQ(entered, row.members) << row.what;
    }
    // Bytes of every kind at every length up to a few blocks walk without harm.
    std::string noise;
    // A fixed seed, so that each run produces the same bytes and a failure can be repeated.
    uint32_t seed = 12345;
    for (int i = 0; i < 5000; ++i) {
        // Unsigned arithmetic wraps around by definition, and the loop counts on it; a signed type
        // would overflow.
        seed = seed * 1103515245u + 12345u;
        noise += static_cast<char>(seed >> 24);
        if (i % 97 == 0) noise += "--B\r\nustar\0MZ";
    }
    // The lengths sit around the 512-byte block edge, where padding changes. Each tar keeps its
    // header and half of the member's bytes: for 1500 that is 512 + 750.
    for (size_t cut : {size_t(0), size_t(1), size_t(511), size_t(512), size_t(1500), noise.size()}) {
        RecordingCallBack cb;
        // The member is cut short unless it is empty.
        EXPECT_EQ(ScanBytes(Tar({{"n", noise.substr(0, cut)}}).substr(0, 512 + cut / 2), cb), cut == 0 ? 1 : 0);
        RecordingCallBack mailCb;
        // A mail is built whole here and answers 1 whatever its parts contain, even when the noise
        // includes text that looks like a boundary line.
        EXPECT_EQ(ScanBytes(Mail({{"n", noise.substr(0, cut)}, {"", noise}}), mailCb), 1);
    }
}

TEST_F(EngineTest, MemberStreamsDisposeTheirOwnedObjectOnceAndRefuseCopiedValues) {
    // Counts instead of setting a flag, so that being disposed of twice fails just like not at
    // all.
    struct Owned : ITStreamPropertyObject {
        int disposed = 0;
        void Dispose() override { ++disposed; }
    };
    struct Setter : RecordingCallBack {
        // One object for each way a stream can give up what it owns: `first` is replaced, `second`
        // is deleted as a property, and `third` is left until the stream ends.
        Owned first, second, third;
        bool textRefused = false;
        int32_t OnEnterSubFile(const char*, const char*, int32_t, void*, ITStream* stream,
                               const YAKSubFileInfo* info) override {
            tagST_PROPVARIANT v{};
            v.type = 13;
            // The variant carries an untyped pointer, so the object is converted to the interface
            // first; the engine reads the address back as that interface.
            v.ptr = info->index == 0 ? static_cast<ITStreamPropertyObject*>(&first)
                                     : static_cast<ITStreamPropertyObject*>(&third);
            stream->SetProperty(STREAM_PROP_OWNED_OBJECT, &v);
            if (info->index == 0) {
                v.ptr = &second;  // replaces the first, which is disposed of now
                stream->SetProperty(STREAM_PROP_OWNED_OBJECT, &v);
                // Deleting the property disposes of `second` now, so the end of this member's
                // stream finds nothing left to dispose of.
                stream->DeleteProperty(STREAM_PROP_OWNED_OBJECT);
            }
            tagST_PROPVARIANT text{};
            text.type = ST_PROP_TYPE_STRING;
            text.text = "x";
            // A variant holding text is refused on a member stream, in contrast to the object
            // pointers stored above.
            textRefused = !stream->SetProperty(static_cast<tagE_PROPERTY>(7), &text);
            return -1;
        }
    } setter;
    const std::string tar = Tar({{"a", "1"}, {"b", "2"}});
    ASSERT_EQ(ScanBytes(tar, setter), 1);
    // The checks come after the scan, when the member streams are gone, and before `setter` leaves
    // scope; the owned objects live inside it and must outlast the streams.
    EXPECT_EQ(setter.first.disposed, 1);
    EXPECT_EQ(setter.second.disposed, 1);
    EXPECT_EQ(setter.third.disposed, 1) << "disposed of when the member's stream goes";
    EXPECT_TRUE(setter.textRefused);
}
