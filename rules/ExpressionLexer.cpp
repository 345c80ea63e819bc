/*
 * Cuts an expression into operands, operators and an end token, one per ReadExpToken call, by
 * looking up the class of the next byte. The reader owns a copy of the text and the position,
 * which moves forward across calls. Blanks form no token and are refused, so "1&&2" is read but "1
 * && 2" fails at the first space.
 */
#include "rules/ExpressionLexer.h"

#include <cstring>
#include <limits>

namespace {

// These must stay equal to the numbers MakeExpCharClasses assigns, or characters would reach the
// wrong case.
constexpr int32_t kClassEnd = 0;
constexpr int32_t kClassDigit = 1;
constexpr int32_t kClassLetter = 2;
constexpr int32_t kClassAmp = 10;
constexpr int32_t kClassBar = 11;
constexpr int32_t kClassBang = 14;
constexpr int32_t kClassLParen = 16;
constexpr int32_t kClassRParen = 17;

// Positions are 32-bit, so longer text is cut at 2147483647 bytes.
int32_t ClampLength(size_t length) {
    const size_t max = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(length < max ? length : max);
}

}  // namespace

// A higher number binds tighter. Brackets rank highest, so a caller comparing priorities has to
// test for "(" itself.
int32_t ExpOpPriority(int32_t op) {
    switch (op) {
        case EXP_OP_LPAREN:
        case EXP_OP_RPAREN:
            return 5;
        case EXP_OP_NOT:
            return 4;
        case EXP_OP_AND:
            return 3;
        case EXP_OP_OR:
            return 2;
        default:
            return 0;
    }
}

CExpCharReader::CExpCharReader(const char* text) : CExpCharReader(text, text != nullptr ? std::strlen(text) : 0) {}

CExpCharReader::CExpCharReader(const char* text, size_t length) {
    if (text != nullptr) m_text.assign(text, static_cast<size_t>(ClampLength(length)));
    m_len = static_cast<int32_t>(m_text.size());
}

char CExpCharReader::GetChar() {
    if (m_len == 0 || m_pos >= m_len) return 0;
    return m_text[static_cast<size_t>(m_pos++)];
}

void CExpCharReader::UngetChar() {
    // GetChar does not move at the end of the text, so an unget after it would step back onto a
    // character already used. ReadExpIdentifier tests AtEnd first for that reason.
    if (m_pos > 0 && m_pos <= m_len) --m_pos;
}

bool ReadExpIdentifier(_EXP_TOKEN* token, CExpCharReader* reader) {
    while (!reader->AtEnd()) {
        const char c = reader->GetChar();
        const int32_t cls = ExpCharClass(c);
        if (cls != kClassDigit && cls != kClassLetter) {
            reader->UngetChar();
            break;
        }
        token->text.push_back(c);
    }
    return true;
}

bool ReadExpToken(_EXP_TOKEN* token, CExpCharReader* reader, int* error) {
    int ignored = 0;
    if (error == nullptr) error = &ignored;
    *error = 0;
    if (token == nullptr || reader == nullptr) return false;
    const char c = reader->GetChar();
    switch (ExpCharClass(c)) {
        case kClassEnd:
            token->type = EXP_TOKEN_END;
            return true;
        case kClassDigit:
        case kClassLetter:
            // Put back so that ReadExpIdentifier collects the whole name, first byte included.
            reader->UngetChar();
            token->type = EXP_TOKEN_OPERAND;
            return ReadExpIdentifier(token, reader);
        case kClassAmp:
            // A single "&" is a lexical error, and the byte read after it is not put back.
            if (reader->GetChar() != '&') break;
            token->type = EXP_TOKEN_OPERATOR;
            token->op = EXP_OP_AND;
            return true;
        case kClassBar:
            if (reader->GetChar() != '|') break;
            token->type = EXP_TOKEN_OPERATOR;
            token->op = EXP_OP_OR;
            return true;
        case kClassBang:
            token->type = EXP_TOKEN_OPERATOR;
            token->op = EXP_OP_NOT;
            return true;
        case kClassLParen:
            token->type = EXP_TOKEN_OPERATOR;
            token->op = EXP_OP_LPAREN;
            return true;
        case kClassRParen:
            token->type = EXP_TOKEN_OPERATOR;
            token->op = EXP_OP_RPAREN;
            return true;
        default:
            break;
    }
    *error = 1;
    return false;
}
