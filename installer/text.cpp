// Text in fixed buffers (text.h).
#include "installer/text.h"

std::size_t text_length(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

// Returns the NUL's position rather than to, so calls can chain, each writing over the previous
// NUL.
char* copy_text(char* to, const char* text) {
    while ((*to = *text++) != '\0') ++to;
    return to;
}

char* write_number(char* out, unsigned long value) {
    char digits[11];
    char* first = digits + sizeof digits - 1;
    *first = '\0';
    // A do-while, so zero still writes "0"; digits fill backwards from the end, so 407 gives '7',
    // '0', '4' and first ends on "407".
    do *--first = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    return copy_text(out, first);
}

unsigned char lower_case(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

bool append_text(char* chars, std::size_t capacity, std::size_t* length, const char* piece) {
    const std::size_t piece_length = text_length(piece);
    // The NUL needs a byte of its own. With capacity 8 and length 5, "ab" reaches 7 and fits, but
    // "abc" reaches 8 and is refused.
    if (*length + piece_length >= capacity) return false;
    copy_text(chars + *length, piece);
    *length += piece_length;
    return true;
}

bool append_text_all(char* chars, std::size_t capacity, std::size_t* length, const char* a, const char* b,
                     const char* c) {
    const std::size_t start = *length;
    if (append_text(chars, capacity, length, a) && append_text(chars, capacity, length, b) &&
        append_text(chars, capacity, length, c))
        return true;
    *length = start;
    // Rewriting the NUL at start drops any of a or b already appended, so the text ends where it
    // did before.
    chars[start] = '\0';
    return false;
}
