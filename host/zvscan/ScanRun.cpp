#include "host/zvscan/ScanRun.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "host/kit/HostScanItem.h"
#include "host/zvscan/Console.h"
#include "host/zvscan/FileFacts.h"
#include "host/zvscan/Text.h"

namespace zvscan {

namespace {

// The fallback covers a null bundle as well as any answer other than S_OK, so a caller picks the
// value that a missing key should mean.
int32_t ReadInt32(IASBundle* bundle, const char* key, int32_t fallback) {
    int32_t value = fallback;
    if (bundle == nullptr || bundle->GetInt32(key, &value) != S_OK) return fallback;
    return value;
}

// Asks twice: the first call, without a buffer, must answer S_MOREDATA and give the size, and the
// second fetches the text. A null bundle, a missing key and a failed call all give an empty
// string, which callers treat as not given.
std::wstring ReadWide(IASBundle* bundle, const char* key) {
    if (bundle == nullptr) return std::wstring();
    uint32_t size = 0;
    if (bundle->GetWString(key, nullptr, &size) != S_MOREDATA || size == 0) return std::wstring();
    // The size is in bytes, so it is divided by the width of wchar_t; the extra element leaves
    // room for a terminator. With 4-byte characters, 24 bytes give 7 elements.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (bundle->GetWString(key, buffer.data(), &size) != S_OK) return std::wstring();
    buffer.back() = L'\0';
    return std::wstring(buffer.data());
}

// True when name[0, end) is the container's path followed by zero or more "=>" and a leading part of
// `last` (the member's own path) that ends before one of its '/' and is longer than the container's path.
bool IsPackageChain(const std::string& name, size_t end, const std::string& last, size_t containerSize) {
    std::vector<size_t> slashes;
    for (size_t i = containerSize; i < last.size(); ++i) {
        if (last[i] == '/') slashes.push_back(i);
    }
    std::vector<char> reached(end + 1, 0);
    reached[containerSize] = 1;
    for (size_t at = containerSize; at < end; ++at) {
        if (!reached[at] || name.compare(at, 2, "=>") != 0) continue;
        for (const size_t length : slashes) {
            if (length <= containerSize) continue;
            if (at + 2 + length > end) break;
            if (name.compare(at + 2, length, last, 0, length) == 0) reached[at + 2 + length] = 1;
        }
    }
    return reached[end] != 0;
}

std::string MemberOf(const std::string& container, const std::string& name) {
    if (name.compare(0, container.size(), container) != 0) return std::string();
    // The member's path starts at one of the "=>" followed by the container's path and '/'; the last one
    // whose part before it is a chain of packages on the way, since a name may itself hold "=>".
    const std::string start = "=>" + container + "/";
    for (size_t at = name.rfind(start); at != std::string::npos && at >= container.size();
         at = at == 0 ? std::string::npos : name.rfind(start, at - 1)) {
        const std::string last = name.substr(at + 2);
        if (IsPackageChain(name, at, last, container.size())) return last.substr(container.size() + 1);
        if (at == container.size()) break;
    }
    return std::string();
}

// One file of a batch and what happened to it.
struct BatchEntry {
    std::string path;   // what is read and scanned
    std::string shown;  // what the output calls it
    FileIdentity identity;  // the file as it was read
    bool changed = false;   // it changed under the scan: said once, and not repaired
    bool unscanned = false;  // the engine scanner could not scan it in full: said, and not repaired
    // This reference keeps the item alive while the scanners work with the raw pointers taken from
    // it.
    Base::CSmartPtr<hostkit::CHostScanItem> item;
    std::vector<std::string> notes;  // repair outcomes, printed after the detections
};

class CScanRun {
public:
    CScanRun(const std::vector<ScanUser>& users, const std::vector<TreeFile>& files, size_t batchSize,
             const ScanSetup& setup, CConsole& console)
        : m_users(users), m_files(files), m_batchSize(batchSize), m_setup(setup), m_console(console) {}

    void Worker() {
        for (;;) {
            // Claims a range that no other worker gets. With 10 files in batches of 4, the calls
            // give 0, 4 and 8, the last range is cut to 8..10, and a later call gets 12 and ends
            // its worker.
            const size_t first = m_next.fetch_add(m_batchSize);
            if (first >= m_files.size()) return;
            const size_t last = std::min(first + m_batchSize, m_files.size());
            try {
                ScanBatch(first, last);
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole program. Here it
                // costs one batch, and the worker goes on with the next.
                Lost(first, last, e.what());
            } catch (...) {
                Lost(first, last, "unexpected failure");
            }
            // fetch_add answers the value before the addition, so the batch is added again to get
            // the current count.
            m_console.Progress(m_done.fetch_add(last - first) + (last - first), m_files.size());
        }
    }

    ScanTotals Totals() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_totals;
    }

private:
    void Lost(size_t first, size_t last, const char* why) {
        // first is zero-based and last is exclusive, so 4 and 8 are shown as "5 to 8".
        m_console.Error("files " + std::to_string(first + 1) + " to " + std::to_string(last) +
                        " not fully scanned: " + why);
        Count([&](ScanTotals& t) { t.errors += last - first; });
    }

    // Changes to m_totals go through here. The change runs with the mutex held, so it must stay
    // short and must not call Count again, which would lock the same mutex twice.
    template <class F>
    void Count(F change) {
        std::lock_guard<std::mutex> guard(m_mutex);
        change(m_totals);
    }

    void ScanBatch(size_t first, size_t last) {
        std::vector<BatchEntry> batch;
        for (size_t i = first; i < last; ++i) {
            BatchEntry entry;
            entry.path = m_files[i].path;
            entry.shown = m_files[i].shown;
            if (MakeItem(entry, static_cast<uint32_t>(i))) batch.push_back(std::move(entry));
        }
        if (batch.empty()) return;
        Count([&](ScanTotals& t) { t.files += batch.size(); });
        for (const ScanUser& user : m_users) RunScanner(user, batch);
        for (BatchEntry& entry : batch) Report(entry);
        // The items go here, and with them every bundle the library handed them.
        batch.clear();
    }

    bool MakeItem(BatchEntry& entry, uint32_t id) {
        // The scanners get the name as wide text and open the file by the UTF-8 they make of it: a name
        // that does not come back as its own bytes would be another file, or none.
        std::wstring widePath;
        if (!Utf8ToWideExact(entry.path, widePath)) {
            m_console.Error(Printable(entry.shown) + ": the name is not UTF-8 text, not scanned");
            Count([](ScanTotals& t) { ++t.errors; });
            return false;
        }
        FileFacts facts;
        std::string reason;
        const ReadOutcome read = ReadFileFacts(entry.path, m_setup.maxFileSize, facts, reason);
        if (read != ReadOutcome::Read) {
            m_console.Error(Printable(entry.shown) + ": " + reason + ", not scanned");
            Count([&](ScanTotals& t) {
                ++t.errors;
                if (read == ReadOutcome::TooLarge) ++t.tooLarge;
            });
            return false;
        }
        entry.identity = facts.identity;
        entry.item = hostkit::CHostScanItem::ForFile(widePath);
        if (!entry.item) {
            m_console.Error(Printable(entry.shown) + ": cannot make a scan item");
            Count([](ScanTotals& t) { ++t.errors; });
            return false;
        }
        IASBundle* info = entry.item->FileInfo();
        info->SetInt64("file_size", facts.size);
        info->SetWString("file_md5", Utf8ToWide(facts.md5).c_str());
        info->SetWString("file_sha1", Utf8ToWide(facts.sha1).c_str());
        info->SetInt32("file_is_pe", facts.isPe ? 1 : 0);
        // A container: the engine scanner reports and handles its members.
        if (facts.IsContainer()) info->SetInt32("file_class_sdk", 1);
        if (m_setup.facts) ApplyHostFacts(entry);
        entry.item->SetItemId(id);
        return true;
    }

    // What the facts file says of the file: the scan type as the item's text, the autorun id in the
    // base information, the signer and certificate digest in the file facts.
    void ApplyHostFacts(BatchEntry& entry) {
        // Looked up by the shown name, because the table is keyed by the original paths while
        // entry.path may lie inside the repair copy.
        const HostFacts* given = m_setup.facts->Find(entry.shown);
        if (given == nullptr) return;
        if (!given->scanType.empty()) entry.item->SetScanTypeText(Utf8ToWide(given->scanType));
        // 0 is a valid id; -1 stands for not given.
        if (given->autorunId >= 0) entry.item->BaseInfo()->SetInt32("autorun_id", given->autorunId);
        IASBundle* info = entry.item->FileInfo();
        if (!given->signer.empty()) info->SetWString("file_signer", Utf8ToWide(given->signer).c_str());
        if (!given->certSha1.empty()) info->SetWString("file_certsha1", Utf8ToWide(given->certSha1).c_str());
    }

    // Acquire, PreScan, Scan, Handle on request, ReleaseInstance, Release.
    void RunScanner(const ScanUser& user, std::vector<BatchEntry>& batch) {
        IZvScanInstance* instance = nullptr;
        const int acquired = user.scanner->AcquireInstance(&instance);
        if (acquired != 1 || instance == nullptr) {
            m_console.Error("the " + user.name + " scanner gave no scan instance (AcquireInstance answered " +
                            std::to_string(acquired) + "); " + std::to_string(batch.size()) +
                            " files were not scanned by it");
            Count([&](ScanTotals& t) { t.errors += batch.size(); });
            return;
        }
        // Given back to the pool and released on every way out.
        struct InstanceHolder {
            IZvScanner* scanner;
            IZvScanInstance* instance;
            ~InstanceHolder() {
                scanner->ReleaseInstance(instance);
                instance->Release();
            }
        } holder{user.scanner, instance};
        if (!user.isCloud && !SetEngineOptions(user, instance, batch.size())) return;
        std::vector<IZvScanItem*> items;
        std::vector<BatchEntry*> given;  // the entries of `items`, in the same order
        for (BatchEntry& entry : batch) {
            int action = 0;
            const HRESULT hr = instance->PreScan(entry.item.Get(), &action);
            if (FAILED(hr)) {
                m_console.Error(Printable(entry.shown) + ": the " + user.name + " scanner refused it (PreScan answered " +
                                DescribeResult(hr) + ")");
                Count([](ScanTotals& t) { ++t.errors; });
                continue;
            }
            if (action != 2) {
                items.push_back(entry.item.Get());
                given.push_back(&entry);
            }
        }
        if (items.empty()) return;
        const int answer = instance->Scan(items.data(), static_cast<int>(items.size()));
        const bool outcome = answer == 0 || answer == 1 || answer == 2;
        if (!outcome && (user.isCloud || !NameUnscanned(user, given, answer))) {
            // Not a scan outcome, and no item says which were scanned: none of these files was scanned by
            // this scanner, whatever they hold.
            m_console.Error("the " + user.name + " scanner failed to scan " + std::to_string(items.size()) +
                            " files (Scan answered " + DescribeResult(answer) + "), first " +
                            Printable(ShownOf(batch, items.front())));
            Count([&](ScanTotals& t) { t.errors += items.size(); });
            return;
        }
        for (BatchEntry& entry : batch) CheckUnchanged(entry);
        if (m_setup.repair && user.repairs) {
            for (BatchEntry& entry : batch) {
                if (!entry.changed && !entry.unscanned && HasDetectionFrom(entry.item.Get(), user.scannerId)) {
                    Repair(user, instance, entry);
                }
            }
        }
    }

    // The engine scanner marks every item it scanned in full (scan state 2) and fails the batch when one was
    // not: each item without the mark is an error of its own (what was found in it is still reported), the
    // others are results. False when no item of the batch was marked, so the batch as a whole failed.
    bool NameUnscanned(const ScanUser& user, const std::vector<BatchEntry*>& given, int answer) {
        std::vector<BatchEntry*> unscanned;
        bool anyScanned = false;
        for (BatchEntry* entry : given) {
            if (entry->item->ScanState() == kScannedState) {
                anyScanned = true;
            } else {
                unscanned.push_back(entry);
            }
        }
        if (!anyScanned) return false;
        for (BatchEntry* entry : unscanned) {
            entry->unscanned = true;
            m_console.Error(Printable(entry->shown) + ": the " + user.name +
                            " scanner could not scan it in full (Scan answered " + DescribeResult(answer) + ")");
        }
        Count([&](ScanTotals& t) { t.errors += unscanned.size(); });
        return true;
    }

    // A file that is no longer what was read (swapped, grown, rewritten) may not be what the scanner saw:
    // its result is not to be trusted, and it is not handed over for repair.
    void CheckUnchanged(BatchEntry& entry) {
        if (entry.changed) return;
        FileIdentity now;
        if (CurrentIdentity(entry.path, now) && now == entry.identity) return;
        entry.changed = true;
        m_console.Error(Printable(entry.shown) + ": changed while it was scanned, the result may not be its own");
        Count([](ScanTotals& t) { ++t.errors; });
    }

    // The engine instance's options: the file-type filter, and every infected member of a container
    // reported on its own.
    bool SetEngineOptions(const ScanUser& user, IZvScanInstance* instance, size_t files) {
        // A modifiable local copy, because m_setup is const and the option is passed as the
        // address of a shared_ptr. Without a filter this option is skipped.
        std::shared_ptr<FileTypeJudge> filter = m_setup.fileTypes;
        std::wstring one = L"1";
        HRESULT hr = filter ? instance->SetOption(L"ZvSetFileTypeJudgePtr", &filter) : S_OK;
        // Follows the option tried last, so the message below names the one that was refused.
        const char* key = "ZvSetFileTypeJudgePtr";
        if (SUCCEEDED(hr)) {
            hr = instance->SetOption(L"ZvSetPackageContinue", one.data());
            key = "ZvSetPackageContinue";
        }
        if (SUCCEEDED(hr)) return true;
        m_console.Error("the " + user.name + " scan instance refused " + key + " (SetOption answered " +
                        DescribeResult(hr) + "); " + std::to_string(files) + " files were not scanned by it");
        Count([&](ScanTotals& t) { t.errors += files; });
        return false;
    }

    // Handle of one detected file (a container by its file, which handles its members in place), and one
    // line per outcome: the file's, then each member's.
    void Repair(const ScanUser& user, IZvScanInstance* instance, BatchEntry& entry) {
        const std::string shown = Printable(entry.shown);
        if (m_setup.mayChange && !m_setup.mayChange(entry.path)) {
            entry.notes.push_back(shown + ": not repaired: the file is no longer the one of the repair copy");
            Count([](ScanTotals& t) {
                ++t.repairFailed;
                ++t.errors;
            });
            return;
        }
        IZvScanItem* one = entry.item.Get();
        const size_t before = entry.item->SubStreamResults().size();
        const int handled = instance->Handle(&one, 1);
        const auto members = entry.item->SubStreamResults();
        for (size_t i = before; i < members.size(); ++i) {
            IASBundle* member = members[i].Get();
            const std::string where = shown + "=>" + ShownMember(entry.path, ReadWide(member, "file_name"));
            const int32_t outcome = ReadInt32(member, "substream_handle_ret", 1);
            entry.notes.push_back(outcome == 0 ? where + ": repaired by the " + user.name + " scanner"
                                               : where + ": repair failed (result " + std::to_string(outcome) + ")");
        }
        // Handle changed the file: what it is now is what later checks compare with.
        CurrentIdentity(entry.path, entry.identity);
        if (handled == 1) {
            entry.notes.push_back(shown + ": repaired by the " + user.name + " scanner");
            Count([](ScanTotals& t) { ++t.repaired; });
        } else {
            entry.notes.push_back(shown + ": repair failed (Handle answered " + std::to_string(handled) + ")");
            Count([](ScanTotals& t) {
                ++t.repairFailed;
                ++t.errors;
            });
        }
    }

    // The member's path inside the container, printable; the whole name where it is not of the form known.
    static std::string ShownMember(const std::string& container, const std::wstring& given) {
        const std::string name = WideToUtf8(given);
        std::string member = MemberName(container, name);
        return Printable(member.empty() ? name : member);
    }

    static std::string ShownOf(const std::vector<BatchEntry>& batch, IZvScanItem* item) {
        // Leads from the raw pointer given to Scan back to its entry, by identity, to get a name
        // for the message.
        for (const BatchEntry& entry : batch) {
            if (entry.item.Get() == item) return entry.shown;
        }
        return std::string();
    }

    static bool HasDetectionFrom(hostkit::CHostScanItem* item, uint32_t scannerId) {
        for (const auto& result : item->ScanResults()) {
            // A result without a virus name is not a detection, so it does not lead to a repair.
            if (result.scannerId == scannerId && !ReadWide(result.bundle.Get(), "virus_name").empty()) return true;
        }
        return false;
    }

    // One "path: Name FOUND" line per distinct detection of the item.
    void Report(BatchEntry& entry) {
        std::vector<std::string> lines;
        std::set<std::string> printed;
        std::set<IASBundle*> seen;
        bool cloudNamed = false;
        auto consider = [&](IASBundle* bundle, uint32_t scannerId) {
            if (bundle == nullptr || !seen.insert(bundle).second) return;
            const std::wstring name = ReadWide(bundle, "virus_name");
            if (name.empty()) return;
            std::string where = Printable(entry.shown);
            const std::wstring member = ReadWide(bundle, "file_name");
            if (ReadInt32(bundle, "is_substream_virus", 0) == 1 && !member.empty()) {
                where += "=>" + ShownMember(entry.path, member);
            }
            for (const ScanUser& user : m_users) {
                if (user.isCloud && user.scannerId == scannerId) cloudNamed = true;
            }
            const std::string line = where + ": " + Printable(WideToUtf8(name)) + " FOUND";
            if (printed.insert(line).second) lines.push_back(line);
        };
        for (const auto& result : entry.item->ScanResults()) consider(result.bundle.Get(), result.scannerId);
        for (const auto& result : entry.item->ThreatResults()) {
            consider(result.Get(), static_cast<uint32_t>(ReadInt32(result.Get(), "scanner_id", -1)));
        }
        const bool cloudUsed = std::any_of(m_users.begin(), m_users.end(), [](const ScanUser& u) { return u.isCloud; });
        if (cloudUsed && !cloudNamed) {
            Base::CSmartPtr<IASBundle> levels = entry.item->LevelInfo();
            const int32_t level = ReadInt32(levels.Get(), "file_level", -1);
            if (level >= kCloudDetectionLevel) {
                const std::string line = Printable(entry.shown) + ": Cloud.Level" + std::to_string(level) + " FOUND";
                if (printed.insert(line).second) lines.push_back(line);
            }
        }
        for (const std::string& line : lines) m_console.Line(line);
        for (const std::string& note : entry.notes) m_console.Line(note);
        if (!lines.empty()) {
            Count([&](ScanTotals& t) {
                ++t.infected;
                t.detections += lines.size();
            });
        }
    }

    const std::vector<ScanUser>& m_users;
    const std::vector<TreeFile>& m_files;
    const size_t m_batchSize;
    const ScanSetup& m_setup;
    CConsole& m_console;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_done{0};
    std::mutex m_mutex;
    ScanTotals m_totals;
};

}  // namespace

std::string MemberName(const std::string& container, const std::string& name) {
    std::string member = MemberOf(container, name);
    if (!member.empty() || name.find('\\') == std::string::npos) return member;
    // An engine that writes '\\' between the parts of a path.
    std::string slashed = name;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string base = container;
    std::replace(base.begin(), base.end(), '\\', '/');
    return MemberOf(base, slashed);
}

ScanTotals ScanFiles(const std::vector<ScanUser>& users, const std::vector<TreeFile>& files, const ScanSetup& setup,
                     CConsole& console) {
    const size_t wanted = std::max<size_t>(1, std::min(static_cast<size_t>(std::max(setup.threads, 1)), files.size()));
    // Small trees are spread over every thread; large ones go in full batches.
    const size_t batchSize = std::max<size_t>(1, std::min(kMaxBatchSize, files.size() / wanted));
    CScanRun run(users, files, batchSize, setup, console);
    std::vector<std::thread> pool;
    try {
        for (size_t i = 0; i < wanted; ++i) pool.emplace_back([&run] { run.Worker(); });
    } catch (...) {
        // Fewer threads than asked for: those that started do the work.
        if (pool.empty()) run.Worker();
    }
    for (std::thread& thread : pool) thread.join();
    console.Progress(files.size(), files.size(), true);
    console.EndProgress();
    return run.Totals();
}

}  // namespace zvscan
