// Text in fixed buffers (text.h).
#include "installer/text.h"

std::size_t text_length(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

char* copy_text(char* to, const char* text) {
    while ((*to = *text++) != '\0') ++to;
    return to;
}

char* write_number(char* out, unsigned long value) {
    char digits[10];
    unsigned n = 0;
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    while (n != 0) *out++ = digits[--n];
    *out = '\0';
    return out;
}

unsigned char lower_case(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

bool append_text(char* chars, std::size_t capacity, std::size_t* length, const char* piece) {
    const std::size_t piece_length = text_length(piece);
    if (*length + piece_length >= capacity) return false;
    copy_text(chars + *length, piece);
    *length += piece_length;
    return true;
}
