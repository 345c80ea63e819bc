// The lexer of condition expressions: tokens, the character cursor, the
// character classes and the operator priorities.
#pragma once

#include <array>
#include <cstdint>
#include <string>

enum ExpTokenType : int32_t {
    EXP_TOKEN_LITERAL = 0,
    EXP_TOKEN_OPERAND = 1,
    EXP_TOKEN_OPERATOR = 2,
    EXP_TOKEN_END = 3,
};

enum ExpOperator : int32_t {
    EXP_OP_NONE = 0,
    EXP_OP_LPAREN = 1,
    EXP_OP_RPAREN = 2,
    EXP_OP_AND = 11,
    EXP_OP_OR = 12,
    EXP_OP_NOT = 13,
};

struct _EXP_TOKEN {
    int32_t type = EXP_TOKEN_LITERAL;
    int32_t value = 0;
    int32_t op = EXP_OP_NONE;
    std::string text;
};

class CExpCharReader {
public:
    explicit CExpCharReader(const char* text);
    CExpCharReader(const char* text, size_t length);

    // The next byte, or 0 without moving at the end of the text.
    char GetChar();
    void UngetChar();
    bool AtEnd() const { return m_pos >= m_len; }

private:
    int32_t m_pos = 0;
    int32_t m_len = 0;
    std::string m_text;
};

// Class numbers of the 256 byte values: 0 end of text, 1 digit, 2 letter or
// '_', 3 to 17 punctuation (only '&', '|', '!', '(' and ')' form tokens), 24
// blank, 25 anything else.
constexpr std::array<int32_t, 256> MakeExpCharClasses() {
    std::array<int32_t, 256> classes{};
    for (int32_t& cls : classes) cls = 25;
    classes[0] = 0;
    for (int c = '0'; c <= '9'; ++c) classes[c] = 1;
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] = 2;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] = 2;
    classes['_'] = 2;
    classes['"'] = 3;
    classes['+'] = 4;
    classes['-'] = 5;
    classes['*'] = 6;
    classes['/'] = 7;
    classes['%'] = 8;
    classes['='] = 9;
    classes['&'] = 10;
    classes['|'] = 11;
    classes['>'] = 12;
    classes['<'] = 13;
    classes['!'] = 14;
    classes['.'] = 15;
    classes['('] = 16;
    classes[')'] = 17;
    classes['\t'] = 24;
    classes['\n'] = 24;
    classes['\r'] = 24;
    classes[' '] = 24;
    return classes;
}
inline constexpr std::array<int32_t, 256> s_expCharClass = MakeExpCharClasses();

inline int32_t ExpCharClass(char c) { return s_expCharClass[static_cast<unsigned char>(c)]; }
// Priority of an operator code; 0 for anything else.
int32_t ExpOpPriority(int32_t op);

// Reads one token; false with *error = 1 on a lexical error.
bool ReadExpToken(_EXP_TOKEN* token, CExpCharReader* reader, int* error);
bool ReadExpIdentifier(_EXP_TOKEN* token, CExpCharReader* reader);
