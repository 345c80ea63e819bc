// The cloud verdict of one answer: the "Unavailable" re-match, the
// black-signature corrections, the level bundle and the report bundle.
#include "PLXVerdict.h"

#include <ctime>
#include <cwchar>

#include "cloudscan/BlackSignHelper.h"
#include "cloudscan/PLXScanInstance.h"
#include "cloudscan/PLXScanner.h"
#include "cloudscan/PLXSettings.h"
#include "foundation/Logging.h"
#include "foundation/ZvText.h"
#include "rules/LocalRuleLoader.h"
#include "rules/RuleJson.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/BundleReaders.h"
#include "scandata/ScanItemAccess.h"
#include "scandata/ScanItemKeys.h"

namespace {

// Only a rule query's answer is tested for this status, and only while no local match has been
// made for it yet.
constexpr int32_t kMatchStatusUnavailable = 14;
// A verdict at this level is reported whatever its sub level, and each black-signature hit raises
// the level to this value.
constexpr int32_t kReportLevel = 70;
// Together with level 70 this is the verdict a console signer hit writes. An answer that already
// carries 70-3 is not checked again.
constexpr int32_t kConsoleSubLevel = 3;
// This sub level can get an item reported below level 70, but only for a rule query and an autorun
// scan.
constexpr int32_t kAutorunSubLevel = 128;

// Hit types of CheckBlackSign.
constexpr int kHitLocalSigner = 1;
// Zero is left free to mean no hit: HandleQueryResult starts from 0 and later picks the virus name
// and the report flags by this number.
constexpr int kHitCertificate = 2;
constexpr int kHitConsoleSigner = 3;

// Returns false and leaves out untouched when the member is missing or is not a string, so
// {"skipblacksign":1} counts as absent while {"skipblacksign":"1"} is read.
bool StringMember(const RuleJsonDocument& doc, const char* name, std::string& out) {
    const auto member = doc.FindMember(name);
    if (member == doc.MemberEnd() || !member->value.IsString()) return false;
    out.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

}  // namespace

// Empty text, text that does not parse and a root that is not an object all give an ext without
// values, so a bad extension never stops the verdict.
CDownExt CDownExt::Parse(const std::string& text) {
    CDownExt ext;
    if (text.empty()) return ext;
    RuleJsonDocument doc;
    if (!ParseRuleJson(&doc, text.data(), text.size()) || !doc.IsObject()) return ext;
    ext.hasSkipEng = StringMember(doc, "skipeng", ext.skipEng);
    ext.hasSkipBlackSign = StringMember(doc, "skipblacksign", ext.skipBlackSign);
    return ext;
}

CDownExt CDownExt::FromAnswer(IASBundle* answer) { return Parse(ReadBundleString(answer, "CS.DOWN_EXT", "")); }

// True only for sub level 128 on an item whose scan type is autoruns. A null item or a failed type
// query counts as not reportable.
bool IsAutorunReportable(IZvScanItem* item, int32_t subLevel) {
    if (subLevel != kAutorunSubLevel || item == nullptr) return false;
    // The length passed in is one less than the buffer, and the last character is set to zero
    // after the call, so the text is terminated even if the item fills all the room it was given.
    wchar_t scanType[ScanType::kBufferChars] = {};
    int length = ScanType::kBufferChars - 1;
    if (FAILED(item->GetScanType(scanType, &length))) return false;
    scanType[ScanType::kBufferChars - 1] = 0;
    if (CompareWStrI(scanType, ScanType::kAutoruns) == 0) return true;
    ZV_LOG_DEBUG << L"虽然命中规则20.128, 但是由于[" << GetItemContentPath(item) << L"]的扫描的类型为：[" << scanType
                 << L"], 所以不进行报出, 只有类型为autorun的才报出" << std::endl;
    return false;
}

// Only the exact string "1" switches the check off; "0", "true" or an empty string leave it on.
bool CPLXScanInstance::HasSkipBlackSign(const CDownExt& ext) {
    if (!ext.hasSkipBlackSign) return false;
    ZV_LOG_DEBUG << L"ext has skipblacksign,value[" << ConvertUtf8ToWide(ext.skipBlackSign.c_str()) << L"]"
                 << std::endl;
    return ext.skipBlackSign == "1";
}

// Tests the signer first and the certificate digest only when the signer gave no hit, so a file
// matching both is reported by its signer. Files not marked as PE never hit. The type is written
// only when the result is true.
bool CPLXScanInstance::CheckBlackSign(IZvScanItem* item, int& type) {
    Base::CSmartPtr<IASBundle> file;
    GetItemBundle(item, &IZvScanItem::GetFileInfo, file);  // a missing bundle reads as empty
    if (ReadBundleInt32(file.Get(), ScanItemKey::kFileIsPe, 0) == 0) return false;
    const std::wstring signer = ReadBundleWString(file.Get(), ScanItemKey::kFileSigner, L"");
    bool fromConsole = false;
    if (!signer.empty() && PLXBlackSign::IsBlackSigner(signer, &fromConsole)) {
        if (fromConsole) {
            type = kHitConsoleSigner;
            ZV_LOG_INFO << L"文件[" << GetItemFilePath(item) << L"]命中控制台添加黑签名列表" << std::endl;
        } else {
            type = kHitLocalSigner;
            ZV_LOG_INFO << L"文件[" << GetItemFilePath(item) << L"]命中本地配置文件黑签名列表" << std::endl;
        }
        return true;
    }
    std::wstring certificate = ReadBundleWString(file.Get(), ScanItemKey::kFileCertSha1, L"");
    if (!certificate.empty() && PLXBlackSign::IsBlackCertSha1(certificate)) {
        type = kHitCertificate;
        ZV_LOG_INFO << L"文件[" << GetItemFilePath(item) << L"]命中本地配置文件黑哈希列表" << std::endl;
        return true;
    }
    return false;
}

// Prints the levels held by the answer, not those corrected by a black-signature hit: an answer of
// 50-5 raised to 70-5 is still logged as 50 and 5.
void CPLXScanInstance::LogQueryResult(const wchar_t* message, IASBundle* answer, int level) {
    const std::wstring path = ReadBundleWString(answer, "CS.PATH", L"");
    const std::wstring up = ConvertUtf8ToWide(ReadBundleString(answer, "CS.UP_ROW_EXT", "").c_str());
    const std::wstring down = ConvertUtf8ToWide(ReadBundleString(answer, "CS.DOWN_EXT", "").c_str());
    const int32_t answerLevel = ReadBundleInt32(answer, "CS.LEVEL", 0);
    const int32_t answerSubLevel = ReadBundleInt32(answer, "CS.SUB_LEVEL", 0);
    const wchar_t* levelText = level == Logger::LOG_LEVEL_INFO ? L", Level = " : L" ,Level = ";
    // Generic because each log macro supplies its own stream expression; the line's text is kept
    // in one place for all three levels.
    auto write = [&](auto&& stream) {
        stream << L"[CloudEngine] " << message << L" " << L"file = " << path << L", upext = " << up << L", downext = "
               << down << levelText << answerLevel << L" ,sublevel = " << answerSubLevel << std::endl;
    };
    if (level == Logger::LOG_LEVEL_INFO) {
        write(ZV_LOG_INFO);
    } else if (level == Logger::LOG_LEVEL_ERROR) {
        write(ZV_LOG_ERROR);
    } else {
        write(ZV_LOG_DEBUG);
    }
}

// Turns one answer into the item's verdict in a fixed order: local re-match if needed, level read,
// black-signature correction, level bundle, then the report or the empty safe result. The only
// failure returned is that of creating the level bundle; reported tells whether a report was
// attached.
HRESULT CPLXScanInstance::HandleQueryResult(IZvScanItem* item, IASBundle* answer, bool isRuleQuery, bool localFlag,
                                            bool& reported) {
    reported = false;
    bool local = localFlag;
    Base::CSmartPtr<IASBundle> levels;
    HRESULT hr = CreateBundle(&levels);
    if (FAILED(hr)) return hr;
    if (!levels) return E_OUTOFMEMORY;

    // This must come before the levels are read, because the re-match works on the same answer
    // bundle. Its code is only logged; after a failure the verdict goes on with what the answer
    // holds. With localFlag set, no second local match is made.
    if (isRuleQuery && !local && ReadBundleInt32(answer, "CS.MATCH_STATUS", 0) == kMatchStatusUnavailable) {
        local = true;
        const clock_t t0 = clock();
        const HRESULT code = CLocalRuleLoader::GetInstance()->MatchOne(answer);
        ZV_LOG_DEBUG << L"[CloudEngine] 网络云规则查询返回Unavailable，状态为失败，转本地云规则查询完成，查询数量 = 1, "
                        L"用时 = "
                     << static_cast<int64_t>(clock() - t0) << L", zor.error = 0x" << Logger::Hex(code) << std::endl;
    }

    // A missing level reads as -1, which is not one of the exempt levels, so such an item still
    // gets the black-signature check.
    int32_t level = ReadBundleInt32(answer, "CS.LEVEL", -1);
    int32_t subLevel = ReadBundleInt32(answer, "CS.SUB_LEVEL", 0);

    Base::CSmartPtr<IASBundle> base;
    GetItemBundle(item, &IZvScanItem::GetBaseInfo, base);  // a failure is ignored
    // Records the levels before any black-signature correction, so they can differ from the final
    // ones written below.
    if (ReadBundleInt32(base.Get(), "ScanToolScan", 0) != 0) {
        levels->SetInt32("CS_L", level);
        levels->SetInt32("CS_S", subLevel);
        levels->SetInt32("CS_GC", ReadBundleInt32(answer, "CS.GRPC_STATUS_CODE", -1));
    }

    const CDownExt ext = CDownExt::FromAnswer(answer);
    int hitType = 0;
    const bool neverCorrected = level == 10 || level == 20 || (level == kReportLevel && subLevel == kConsoleSubLevel);
    // The cheap tests come first, so the file bundle and the lists are read only when a correction
    // is possible. When the check is skipped hitType stays 0 and the rest follows the answer
    // alone.
    if (!neverCorrected && !m_owner->IsSkipBlackSign() && !HasSkipBlackSign(ext) && CheckBlackSign(item, hitType)) {
        level = kReportLevel;
        if (hitType == kHitConsoleSigner) {
            levels->SetInt32("black_sign_type", 2);
            subLevel = kConsoleSubLevel;
            ZV_LOG_INFO << L"[CloudEngine] 文件[" << GetItemContentPath(item) << L"] 由于命中[" << L"控制台黑签名"
                        << L"]级别被修正成70-3" << std::endl;
        } else {
            // A local signer or certificate hit keeps the answer's sub level, so 50-5 becomes
            // 70-5, whereas a console hit turns it into 70-3.
            levels->SetInt32("black_sign_type", 1);
        }
    }
    levels->SetInt32(ScanItemKey::kFileLevel, level);
    levels->SetInt32(ScanItemKey::kFileExtendLevel, subLevel);
    if (ext.hasSkipEng) {
        levels->SetWString(ScanItemKey::kFileExtendSkipEng, ConvertUtf8ToWide(ext.skipEng.c_str()).c_str());
    }
    // Uses the corrected sub level: a console hit on an answer of 50-128 has made it 70-3, so it
    // no longer counts as an autorun report.
    const bool autorunReport = IsAutorunReportable(item, subLevel);
    item->SetLevelInfo(levels.Get());

    const uint32_t scannerId = static_cast<uint32_t>(m_owner->GetScannerId());
    // For example, 20-128 from a rule query in an autoruns scan is reported though its level is
    // below 70; the same answer from a plain query is not.
    if (level == kReportLevel || (autorunReport && isRuleQuery)) {
        Base::CSmartPtr<IASBundle> report;
        // If the bundle can't be created the item gets no report, reported stays false and the
        // call still returns S_OK.
        if (SUCCEEDED(CreateBundle(&report)) && report) {
            CPLXSettings* settings = CPLXSettings::GetInstance();
            const std::wstring malwareClass = ReadBundleWString(answer, "CS.MALWARE_CLASS", L"");
            const bool threat = settings->IsThreatClass(malwareClass.c_str());
            std::wstring name = ReadBundleWString(answer, "CS.MALWARE_NAME", L"");
            // A name in the answer wins even after a black-signature hit; the configured names
            // only fill an empty one.
            if (name.empty()) {
                name = hitType != 0  ? settings->GetVirusNameBlackSign()
                       : isRuleQuery ? settings->GetRuleVirusNameGeneric()
                                     : settings->GetVirusNameGeneric();
            }
            // The threat class outranks the autorun case here but not in the next two values: an
            // autorun item of a threat class gets 8192 with order 40 and class 7.
            report->SetInt32(ScanItemKey::kFixOptType, threat ? 8192 : autorunReport ? 33 : 256);
            report->SetInt32(ScanItemKey::kRiskOrder, autorunReport ? 40 : 100);
            report->SetInt32(ScanItemKey::kRiskClass, autorunReport ? 7 : 1);
            report->SetInt32(ScanItemKey::kScannerId, static_cast<int32_t>(scannerId));
            report->SetWString(ScanItemKey::kVirusName, name.c_str());
            report->SetWString(ScanItemKey::kCloudMalwareClass, malwareClass.c_str());
            report->SetInt32(ScanItemKey::kThreatVirus, threat ? 1 : -1);
            if (isRuleQuery) report->SetInt32(ScanItemKey::kDetectedByCloudRule, 1);
            if (hitType == kHitLocalSigner) report->SetInt32(ScanItemKey::kBlackByConfSign, 1);
            if (hitType == kHitCertificate) report->SetInt32(ScanItemKey::kBlackByConfCert, 1);
            if (hitType == kHitConsoleSigner) report->SetInt32(ScanItemKey::kBlackByUserSign, 1);
            if (subLevel == kAutorunSubLevel) report->SetInt32(ScanItemKey::kMasterFileSafe, 1);
            item->AddScanResult(scannerId, report.Get());
            item->SetThreatResult(report.Get());
            reported = true;
        }
    } else if (m_owner->IsNeedWriteSafeResult()) {
        // The safe result has an empty name and zeros, and reported stays false.
        Base::CSmartPtr<IASBundle> zero;
        if (SUCCEEDED(CreateBundle(&zero)) && zero) {
            zero->SetInt32(ScanItemKey::kScannerId, static_cast<int32_t>(scannerId));
            zero->SetWString(ScanItemKey::kVirusName, L"");
            zero->SetInt32(ScanItemKey::kFixOptType, 0);
            zero->SetInt32(ScanItemKey::kRiskOrder, 0);
            zero->SetInt32(ScanItemKey::kRiskClass, 0);
            zero->SetInt32(ScanItemKey::kThreatVirus, 0);
            item->AddScanResult(scannerId, zero.Get());
        }
    }

    if (isRuleQuery) {
        // Called only after the level bundle and any result have been put on the item.
        item->OnRuleQueryDone();
        int32_t autorunId = -1;
        wchar_t message[256] = L"云规则查询完毕";
        if (IsCloudRuleItem(item, &autorunId)) FormatWideText(message, L"云规则查询完毕 nAutoId=%d", autorunId);
        if (reported) {
            // The text says local both when the caller set localFlag and when the re-match above
            // took place.
            LogQueryResult(local ? L"本地云规则命中了该内容，将会报出" : L"网络云规则命中了该内容，将会报出", answer,
                           Logger::LOG_LEVEL_INFO);
        } else {
            LogQueryResult(message, answer, Logger::LOG_LEVEL_DEBUG);
        }
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// The black-signature lists
// ---------------------------------------------------------------------------

namespace PLXBlackSign {

// The key is set before the load starts. The load is started even when the key is not taken; the
// return value tells the caller which happened.
bool StartLoad(const std::string& key) {
    CBlackSignHelper* helper = CBlackSignHelper::GetInstance();
    const bool taken = helper->SetCipherKey(key);
    helper->Load(true);
    return taken;
}

// False when there is no helper yet or no load has started, since a key set then can still take
// effect.
bool LoadedWithOtherKey(const std::string& key) {
    const CBlackSignHelper* helper = Base::single_instance<CBlackSignHelper>::Peek();
    return helper != nullptr && helper->HasLoadStarted() && helper->GetCipherKey() != key;
}

void WaitLoad() {
    // Nothing to wait for before the lists were ever asked for.
    if (CBlackSignHelper* helper = Base::single_instance<CBlackSignHelper>::Peek()) helper->WaitLoad();
}

bool IsBlackSigner(const std::wstring& signer, bool* fromConsoleList) {
    return CBlackSignHelper::GetInstance()->IsBlackSigner(signer, fromConsoleList);
}

// The digest is passed by non-const reference, so callers hand over a string of their own that may
// be changed.
bool IsBlackCertSha1(std::wstring& digest) { return CBlackSignHelper::GetInstance()->IsBlackCertSha1(digest); }

}  // namespace PLXBlackSign
