// JSON documents of the rule engine (rule lines, conditions, results, rows),
// parsed without recursion so that deep nesting cannot exhaust the stack.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>

// The parser's working stack gets an allocator type of its own, so that every
// parsing function of these documents is instantiated in RuleJson.cpp only.
struct RuleJsonStackAllocator : rapidjson::CrtAllocator {};

typedef rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, RuleJsonStackAllocator>
    RuleJsonDocument;

// True when text[0, length) is one JSON value (white space around it allowed).
bool ParseRuleJson(RuleJsonDocument* doc, const char* text, size_t length);
