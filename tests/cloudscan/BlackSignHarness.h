// Test setting of the black-signature and file-fact tests: an SDK root of
// their own (made before any test runs) whose "module.base" is the test base
// module, its knobs and log journal, and list-file writers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/BlackSignWriter.h"

namespace bstest {

// The root: <root>/modules.ini, zvlog.dat (debug lines on), log/.
const std::string& Root();

long Control(const char* key, long value = 0);
long CipherControl(const char* key, long value = 0);
// The arguments of each cipher Init since the last reset, as
// "bits,key,key length,direction,reserved,state bits".
std::vector<std::string> CipherInits();
void SetModuleDir(const char* dir);  // null: the base utility answers null
void ClearLog();
std::vector<std::string> LogLines();
// Lines that contain `text`.
size_t CountLog(const std::string& text);

// Enciphers with the stand-in cipher in the encipher direction.
std::vector<uint8_t> Encipher(const std::string& key, std::vector<uint8_t> bytes);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// A list file of wrapped entries; enciphered when key is not empty.
void WriteList(const std::string& path, const std::vector<std::string>& entries, const std::string& key = "");

// Every test starts with clear knobs and log; the module directory is a fresh
// directory with an empty scan/ under it.
class BlackSignTest : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;
    std::string ScanDir() const { return m_dir.Path() + "/scan/"; }
    std::string ModuleDir() const { return m_dir.Path() + "/"; }

    zvtest::TempDir m_dir;
};

}  // namespace bstest
