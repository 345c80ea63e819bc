/*
 * Implements a scan item that supplies scanners with their input and stores their findings for the
 * host to read back. Its operations, QueryInterface aside, first log their name through Record and
 * then lock m_mutex if they touch other guarded state. Record locks that same non-recursive mutex,
 * so it must return before the caller takes the lock, or the thread would deadlock. The host's own
 * setters and readers lock too but leave no log entry. The three info bundles are made in the
 * constructor and handed out without the lock, since nothing here replaces them later.
 */
#include "host/kit/HostScanItem.h"

#include <algorithm>

#include "host/kit/HostBundle.h"
#include "host/kit/HostFileContent.h"

namespace hostkit {

CHostScanItem::CHostScanItem()
    : m_fileInfo(MakeHostBundle()), m_baseInfo(MakeHostBundle()), m_resultInfo(MakeHostBundle()) {}

// Gives an empty pointer when the creator yields null, so callers have to test the result before
// using it, as ForFile does.
Base::CSmartPtr<CHostScanItem> CHostScanItem::Create() {
    Base::CSmartPtr<CHostScanItem> item;
    CHostScanItem* raw = Base::default_object_creator<CHostScanItem>::Create();
    if (raw != nullptr) item = raw;
    return item;
}

// Puts the same path in two places: the "file_path" property of the file-info bundle and the
// content object that GetContent returns. Code that changes one has to change the other, or
// scanners would see two different files.
Base::CSmartPtr<CHostScanItem> CHostScanItem::ForFile(const std::wstring& path) {
    Base::CSmartPtr<CHostScanItem> item = Create();
    if (!item) return item;
    item->m_fileInfo->SetWString("file_path", path.c_str());
    Base::CSmartPtr<IZvFileContent> content = CHostFileContent::FromPath(path);
    item->SetTarget(content.Get());
    return item;
}

HRESULT CHostScanItem::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    // Only IID_ISmartUnknown is answered; for another id *out is left as the caller had it.
    if (!IsEqualGUID(*iid, IID_ISmartUnknown)) return E_NOINTERFACE;
    *out = static_cast<IZvScanItem*>(this);
    // The pointer handed out carries its own reference, which the caller must release.
    AddRef();
    return S_OK;
}

void CHostScanItem::Record(const char* operation) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.emplace_back(operation);
}

// Shared by the three info getters. The caller gets an added reference and has to release it; for
// an empty bundle *out becomes null and the result is E_PROP_NOTFOUND.
HRESULT CHostScanItem::HandOut(const Base::CSmartPtr<IASBundle>& bundle, IASBundle** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = bundle.Get();
    if (bundle) bundle->AddRef();
    return bundle ? S_OK : E_PROP_NOTFOUND;
}

// On entry *length is the number of characters wanted, without the terminator; on return it is the
// number copied. The buffer therefore needs room for *length + 1 characters.
HRESULT CHostScanItem::GetScanType(wchar_t* buffer, int* length) {
    Record("GetScanType");
    if (buffer == nullptr || length == nullptr || *length < 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_mutex);
    // Longer text is cut without an error: with "diskfile" and *length 4, n is 4, the buffer
    // receives "disk", the terminator goes to buffer[4] and S_OK is returned.
    const size_t n = std::min(m_scanType.size(), static_cast<size_t>(*length));
    std::copy(m_scanType.begin(), m_scanType.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    buffer[n] = L'\0';
    *length = static_cast<int>(n);
    return S_OK;
}

HRESULT CHostScanItem::GetBaseInfo(IASBundle** out) {
    Record("GetBaseInfo");
    return HandOut(m_baseInfo, out);
}

HRESULT CHostScanItem::GetFileInfo(IASBundle** out) {
    Record("GetFileInfo");
    return HandOut(m_fileInfo, out);
}

HRESULT CHostScanItem::GetResultInfo(IASBundle** out) {
    Record("GetResultInfo");
    return HandOut(m_resultInfo, out);
}

HRESULT CHostScanItem::OnRuleQueryDone() {
    Record("OnRuleQueryDone");
    return S_OK;
}

uint32_t CHostScanItem::GetItemId() {
    Record("GetItemId");
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_itemId;
}

int CHostScanItem::IsSkipped() {
    Record("IsSkipped");
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_skipped;
}

HRESULT CHostScanItem::GetContent(IZvFileContent** out) {
    // Logged before the argument check, so a call refused for a null out still counts.
    Record("GetContent");
    if (out == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_mutex);
    *out = m_target.Get();
    if (!m_target) return E_NOINTERFACE;
    // The reference is added while the lock is held, so a SetTarget on another thread cannot
    // replace the target between the read and the AddRef.
    m_target->AddRef();
    return S_OK;
}

HRESULT CHostScanItem::SetContent(IZvFileContent* content) {
    Record("SetContent");
    std::lock_guard<std::mutex> guard(m_mutex);
    // Kept apart from m_target: GetContent goes on returning the original content after a scanner
    // has stored a new one.
    m_repaired = content;
    return S_OK;
}

HRESULT CHostScanItem::SetScanState(int state) {
    Record("SetScanState");
    std::lock_guard<std::mutex> guard(m_mutex);
    m_scanState = state;
    return S_OK;
}

HRESULT CHostScanItem::SetLevelInfo(IASBundle* levels) {
    Record("SetLevelInfo");
    std::lock_guard<std::mutex> guard(m_mutex);
    // Replaces the previous bundle, so only the last level info remains, unlike the result lists
    // below, which grow.
    m_levelInfo = levels;
    return S_OK;
}

HRESULT CHostScanItem::SetThreatResult(IASBundle* result) {
    Record("SetThreatResult");
    std::lock_guard<std::mutex> guard(m_mutex);
    Base::CSmartPtr<IASBundle> held;
    held = result;
    // Appends in spite of the Set in the name. There is no null check, so each call adds one
    // entry.
    m_threatResults.push_back(std::move(held));
    return S_OK;
}

HRESULT CHostScanItem::AddScanResult(uint32_t scannerId, IASBundle* result) {
    Record("AddScanResult");
    std::lock_guard<std::mutex> guard(m_mutex);
    // The id stays with its bundle, so results from several scanners can share one list and still
    // be told apart.
    ScanResultEntry entry{scannerId, nullptr};
    entry.bundle = result;
    m_scanResults.push_back(std::move(entry));
    return S_OK;
}

HRESULT CHostScanItem::AddSubStreamResult(IASBundle* result) {
    Record("AddSubStreamResult");
    std::lock_guard<std::mutex> guard(m_mutex);
    Base::CSmartPtr<IASBundle> held;
    held = result;
    m_subStreamResults.push_back(std::move(held));
    return S_OK;
}

void CHostScanItem::SetScanTypeText(const std::wstring& type) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_scanType = type;
}

void CHostScanItem::SetItemId(uint32_t id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_itemId = id;
}

void CHostScanItem::SetSkipped(int skipped) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_skipped = skipped;
}

void CHostScanItem::SetTarget(IZvFileContent* content) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_target = content;
}

std::vector<std::string> CHostScanItem::Calls() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Returns a copy made under the lock; calls logged later do not appear in it.
    return m_calls;
}

size_t CHostScanItem::CallCount(const std::string& operation) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Names must match exactly, including case: after two GetContent calls and one GetItemId,
    // asking for "GetContent" gives 2.
    return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), operation));
}

Base::CSmartPtr<IASBundle> CHostScanItem::LevelInfo() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_levelInfo;
}

std::vector<Base::CSmartPtr<IASBundle>> CHostScanItem::ThreatResults() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The list is copied but its smart pointers still refer to the same bundles, so a change to a
    // bundle shows through both.
    return m_threatResults;
}

std::vector<CHostScanItem::ScanResultEntry> CHostScanItem::ScanResults() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_scanResults;
}

std::vector<Base::CSmartPtr<IASBundle>> CHostScanItem::SubStreamResults() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_subStreamResults;
}

Base::CSmartPtr<IZvFileContent> CHostScanItem::RepairedContent() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_repaired;
}

int CHostScanItem::ScanState() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_scanState;
}

}  // namespace hostkit
