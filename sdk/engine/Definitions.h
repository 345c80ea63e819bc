// The stand-in engine's definitions: the signatures read from zyak.sig, and how they are found in an
// object's bytes. The file format is described in Engine.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ITStream;

namespace zvengine {

enum class Action { Repair, Delete, Fail, None };

struct Signature {
    uint32_t number = 0;  // 1-based position among the signatures of the file (the "virus id")
    std::string name;     // threat name, UTF-8
    uint32_t threatId = 0;
    int32_t threatInfo = 0;  // all 32 bits as written
    Action action = Action::None;
    std::string pattern;  // bytes to find, never empty
};

struct Definitions {
    std::string path;  // the file they were read from
    std::vector<Signature> signatures;
    uint32_t skippedLines = 0;  // lines that are neither blank, comment nor a valid signature
    size_t longestPattern = 0;
};

// Parses the text of a signature file. Never throws on bad text; bad lines are counted and skipped.
Definitions ParseDefinitions(const std::string& text, std::vector<std::string>* problems);

// Reads and parses the file; null when it cannot be read.
std::shared_ptr<const Definitions> LoadDefinitions(const std::string& path, std::vector<std::string>* problems);

struct Match {
    const Signature* signature;
    uint64_t offset;  // first occurrence in the object
};

// First occurrence of every signature in bytes [0, size) of the stream, in definition order. Reads in
// chunks; a read that delivers nothing ends the search there, and then *whole (when given) is false.
std::vector<Match> FindSignatures(ITStream* stream, uint64_t size, const Definitions& defs, bool* whole = nullptr);

// Offsets of every non-overlapping occurrence of the pattern in bytes [0, size) of the stream.
std::vector<uint64_t> FindAll(ITStream* stream, uint64_t size, const std::string& pattern);

// Reads exactly `length` bytes at `offset` (several ReadAt calls if needed); false on a short read.
bool ReadExact(ITStream* stream, uint64_t offset, uint8_t* buffer, size_t length);

}  // namespace zvengine
