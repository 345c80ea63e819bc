// The bundle keys of scan items and results that both scanners read and
// write, and the scan-type texts the host names a scan by.
#pragma once

namespace ScanItemKey {

// GetItemFilePath reads this as wide text and falls back to an empty string. The characters must
// stay exactly as they are: CBundleStore finds entries with strcmp, so one changed letter, or a
// change of case, names a different entry.
inline constexpr const char kFilePath[] = "file_path";
inline constexpr const char kFileSubPath[] = "file_subpath";
inline constexpr const char kFileSubZipPath[] = "file_subzippath";
inline constexpr const char kFileInnerPath[] = "file_innerpath";
inline constexpr const char kFileSize[] = "file_size";
// CBundleStore counts a key's length plus its terminator, so this one adds 8 + 1 = 9 to m_keyBytes
// while it is present.
inline constexpr const char kFileMd5[] = "file_md5";
inline constexpr const char kFileSha1[] = "file_sha1";
inline constexpr const char kFilePmd5[] = "file_pmd5";
inline constexpr const char kFileCompany[] = "file_company";
inline constexpr const char kFileDesc[] = "file_desc";
inline constexpr const char kFileVersion[] = "file_version";
inline constexpr const char kFileOriginalName[] = "file_original_name";
inline constexpr const char kFileIssuer[] = "file_issuer";
inline constexpr const char kFileSignState[] = "file_sign_state";
// There is no underscore inside "rootcertsha1"; a spelling such as "file_root_cert_sha1" would
// look up another entry.
inline constexpr const char kFileRootCertSha1[] = "file_rootcertsha1";
inline constexpr const char kFileSigner[] = "file_signer";
inline constexpr const char kFileCertSha1[] = "file_certsha1";
inline constexpr const char kFileSignType[] = "file_sign_type";
// Independent of kFileIsX64Pe and kFileIsX86Pe: each key has its own entry in a store, so setting
// one does not fill in the others.
inline constexpr const char kFileIsPe[] = "file_is_pe";
inline constexpr const char kFileIsX64Pe[] = "file_is_x64_pe";
inline constexpr const char kFileType[] = "file_type";
inline constexpr const char kFileClass[] = "file_class";
inline constexpr const char kFileClassSdk[] = "file_class_sdk";
// IsPackExtract fetches this with GetInt32 and accepts only 1, so 0, 2 and a missing entry all
// count as false. Writers must store it as an int32, because CBundleStore hands out fixed-size
// values only for exactly the type requested.
inline constexpr const char kFileIsPackExtract[] = "file_ispackextract";
inline constexpr const char kScanProcessMem[] = "scan_processmem";
inline constexpr const char kProcessMemModule[] = "processmem_module";
inline constexpr const char kBatchHandleBatchNum[] = "batchhandle_batchnum";
inline constexpr const char kBatchHandleItemResult[] = "batchhandle_itemresult";
inline constexpr const char kAutorunId[] = "autorun_id";
// Mixed case matters in the strcmp order as well: 'C' (67) sorts before 'a' (97), so
// CBundleStore's index places this key ahead of "autorun_id".
inline constexpr const char kCloudRuleItem[] = "CloudRuleItem";
inline constexpr const char kFileLevel[] = "file_level";
inline constexpr const char kFileExtendLevel[] = "file_extend_level";
inline constexpr const char kFileExtendSkipEng[] = "file_extend_skipeng";
inline constexpr const char kScannerId[] = "scanner_id";
inline constexpr const char kVirusName[] = "virus_name";
inline constexpr const char kFixOptType[] = "fixopt_type";
inline constexpr const char kRiskOrder[] = "risk_order";
inline constexpr const char kRiskClass[] = "risk_class";
inline constexpr const char kThreatVirus[] = "threat_virus";
inline constexpr const char kCloudMalwareClass[] = "cloud_malware_class";
inline constexpr const char kDetectedByCloudRule[] = "detected_by_cloudrule";
inline constexpr const char kBlackByConfSign[] = "black_by_conf_sign";
inline constexpr const char kBlackByUserSign[] = "black_by_user_sign";
inline constexpr const char kBlackByConfCert[] = "black_by_conf_cert";
inline constexpr const char kMasterFileSafe[] = "master_file_safe";
inline constexpr const char kHandleItem[] = "handle_item";
inline constexpr const char kYakVirusId[] = "yak_virus_id";
inline constexpr const char kYakThreatType[] = "yak_threat_type";
inline constexpr const char kFileName[] = "file_name";
inline constexpr const char kIsSubStreamVirus[] = "is_substream_virus";
inline constexpr const char kSubStreamHandleRet[] = "substream_handle_ret";
inline constexpr const char kIsPackWithPass[] = "is_pack_with_pass";
inline constexpr const char kPackLevels[] = "pack_levels";

// Keys of the vocabulary that the host and the cloud rules may use.
inline constexpr const char kFileConvertedPath[] = "file_converted_path";
inline constexpr const char kFileDir[] = "file_dir";
inline constexpr const char kFileIsHide[] = "file_is_hide";
inline constexpr const char kFileIsDir[] = "file_is_dir";
inline constexpr const char kFileCreateTime[] = "file_create_time";
inline constexpr const char kFileModifyTime[] = "file_modify_time";
inline constexpr const char kFileLastAccessTime[] = "file_last_access_time";
inline constexpr const char kFileAttributes[] = "file_attributes";
inline constexpr const char kFileSha256[] = "file_sha256";
inline constexpr const char kFileIsS3Sign[] = "file_is_s3_sign";
inline constexpr const char kFileIsX86Pe[] = "file_is_x86_pe";
// Begins with "f_" rather than "file_", so code that selects keys by the "file_" prefix would pass
// over it.
inline constexpr const char kFIdx[] = "f_idx";
inline constexpr const char kFileInfParam[] = "file_inf_param";
inline constexpr const char kOrgFilePath[] = "org_file_path";
inline constexpr const char kRepSystemFile[] = "rep_systemfile";
// The "rep_" prefix keeps this entry apart from kFileSha1, so one bundle can hold both values
// without either overwriting the other.
inline constexpr const char kRepFileSha1[] = "rep_file_sha1";
inline constexpr const char kRepFileMd5[] = "rep_file_md5";
inline constexpr const char kRepFileDownId[] = "rep_file_downid";
inline constexpr const char kRepFileCanRep[] = "rep_file_canrep";
// "fileext_" has no underscore after "file", so a test for the "file_" prefix does not match this
// key or the two after it.
inline constexpr const char kFileExtArchiveBomb[] = "fileext_archivebomb";
inline constexpr const char kFileExtWhiteByMisk[] = "fileext_white_by_misk";
inline constexpr const char kFileExtMiskType[] = "fileext_misk_type";
inline constexpr const char kFileExtMiskConfType[] = "fileext_misk_conf_type";
inline constexpr const char kScannerName[] = "scanner_name";
inline constexpr const char kRiskDescribeSid[] = "risk_describe_sid";
inline constexpr const char kFileIsOuttimeSignAsValid[] = "file_is_outtime_sign_as_valid";
// Mixed case, like kCloudRuleItem; lower-casing keys before a lookup would miss both.
inline constexpr const char kMiskillingInitModeAsAsync[] = "MiskillingInitMode_As_Async";
// A narrow bundle key. ScanType has a constant of the same name whose wide text is spelled
// differently, so the namespace decides which one is meant and the two cannot be interchanged.
inline constexpr const char kScanItemFromContextMenu[] = "scan_item_from_contextmenu";

}  // namespace ScanItemKey

namespace ScanType {

// Compare scan types as whole texts: a prefix test for "diskfile" would also accept
// "diskfile_path" and "diskfile_exclude_exts".
inline constexpr const wchar_t kDiskFile[] = L"diskfile";
inline constexpr const wchar_t kDiskFilePath[] = L"diskfile_path";
inline constexpr const wchar_t kDiskFileExcludeExts[] = L"diskfile_exclude_exts";
inline constexpr const wchar_t kProcess[] = L"process";
inline constexpr const wchar_t kAutoruns[] = L"autoruns";
inline constexpr const wchar_t kAutorunsAll[] = L"autoruns_all";
inline constexpr const wchar_t kUDisk[] = L"uDisk";
inline constexpr const wchar_t kUDiskInf[] = L"uDisk_inf";
// "Forder" is part of the value. The host names a scan by this text, so changing the spelling on
// one side only would stop the two from matching.
inline constexpr const wchar_t kUDiskOneLayerForder[] = L"uDisk_oneLayerForder";
inline constexpr const wchar_t kUDiskAll[] = L"uDisk_all";
// The longest text here: 23 characters plus the terminator take 24 of the 64 in kBufferChars. A
// new scan type can have at most 63 characters.
inline constexpr const wchar_t kScanItemFromContextMenu[] = L"ScanItemFromContextMenu";

// Buffer that callers hand to IZvScanItem::GetScanType: 64 wide characters, length 63.
inline constexpr int kBufferChars = 64;

}  // namespace ScanType
