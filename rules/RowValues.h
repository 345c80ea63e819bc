// The members of one query row that the rules' conditions read, looked up
// once per bundle and shared by every rule matched against it.
#pragma once

#include <cstdint>
#include <string>

#include "rules/ConditionCompare.h"
#include "rules/RuleJson.h"

class CRowValues {
public:
    explicit CRowValues(const rapidjson::Value& row) : m_row(row) {}
    CRowValues(const CRowValues&) = delete;
    CRowValues& operator=(const CRowValues&) = delete;

    const rapidjson::Value& Row() const { return m_row; }

    // The row's member named condition.key; null when the row has none.
    const rapidjson::Value* Member(const Condition_item& condition) {
        Entry* entry = Find(condition);
        return entry != nullptr ? entry->value : Lookup(condition.key);
    }
    // The member's text as a decimal number, read once per bundle (the
    // member is a string).
    int64_t Number(const Condition_item& condition, const rapidjson::Value& member) {
        Entry* entry = Find(condition);
        if (entry == nullptr) return ReadDecimalInt64(member.GetString());
        if (!entry->numberRead) {
            entry->number = ReadDecimalInt64(member.GetString());
            entry->numberRead = true;
        }
        return entry->number;
    }

private:
    struct Entry {
        uint32_t keyId;
        bool numberRead;
        int64_t number;
        const rapidjson::Value* value;
    };
    static constexpr uint32_t kEntries = 32;

    const rapidjson::Value* Lookup(const std::string& key) const {
        const rapidjson::Value name(rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size())));
        const auto member = m_row.FindMember(name);
        return member != m_row.MemberEnd() ? &member->value : nullptr;
    }
    // The entry of the condition's key, made on first use; null for a key
    // without an id or once every entry is taken.
    Entry* Find(const Condition_item& condition) {
        if (condition.keyId == 0) return nullptr;
        for (uint32_t i = 0; i < m_count; ++i) {
            if (m_entries[i].keyId == condition.keyId) return &m_entries[i];
        }
        if (m_count == kEntries) return nullptr;
        Entry& entry = m_entries[m_count++];
        entry = Entry{condition.keyId, false, 0, Lookup(condition.key)};
        return &entry;
    }

    const rapidjson::Value& m_row;
    Entry m_entries[kEntries];
    uint32_t m_count = 0;
};
