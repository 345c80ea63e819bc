// The rules that both scanners and both scan instances share, as helpers
// they call: the empty batch, PreScan's skip answer and Scan's answer.
#pragma once

#include "IZvScanItem.h"

namespace ScannerRules {

// PreScan's action for an item the host asks to be left alone.
constexpr int kActionLeaveAlone = 2;

// Scan and Handle answers.
constexpr int kScanNothingToDo = 0;
constexpr int kScanNoResult = 1;
constexpr int kScanReported = 2;

// No items, or a count of 0 or less: the batch is answered as empty.
inline bool IsEmptyBatch(IZvScanItem** items, int count) { return items == nullptr || count <= 0; }

inline int ScanAnswer(bool reportedAny) { return reportedAny ? kScanReported : kScanNoResult; }

// The common part of PreScan: E_INVALIDARG for null arguments; action 2 and
// S_OK for an item that asks to be skipped; otherwise the instance's go-ahead.
inline HRESULT PreScanItem(IZvScanItem* item, int* action, int goAhead) {
    if (item == nullptr || action == nullptr) return E_INVALIDARG;
    *action = item->IsSkipped() == 1 ? kActionLeaveAlone : goAhead;
    return S_OK;
}

}  // namespace ScannerRules
