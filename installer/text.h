// Text in fixed buffers: the few string operations the core needs, written
// out so that the Windows program imports no C library, and a text that
// appends only what fits.
#ifndef KORIMBA_INSTALLER_TEXT_H
#define KORIMBA_INSTALLER_TEXT_H

#include <cstddef>

// The length of text, without its NUL.
std::size_t text_length(const char* text);

// Copies text, with its NUL, to to; returns where the NUL went.
char* copy_text(char* to, const char* text);

// Writes value in decimal to out, with a NUL; returns where the NUL went.
char* write_number(char* out, unsigned long value);

// The ASCII letter c in lower case; every other byte as it is.
unsigned char lower_case(char c);

// Appends piece to the text of length *length in chars (capacity bytes)
// when it fits with the NUL, and returns whether it did. A piece is
// appended whole or not at all, so a text that has run out of room never
// ends in a cut word.
bool append_text(char* chars, std::size_t capacity, std::size_t* length, const char* piece);

// Text that grows at its end inside a buffer of its own, always
// NUL-terminated once anything was appended. Static ones start empty, and
// need no initialised data.
template <std::size_t capacity>
struct Text {
    char chars[capacity];
    std::size_t length;
};

template <std::size_t capacity>
bool append(Text<capacity>* text, const char* piece) {
    return append_text(text->chars, capacity, &text->length, piece);
}

// Appends the three pieces when all of them fit, else none.
bool append_text_all(char* chars, std::size_t capacity, std::size_t* length, const char* a, const char* b,
                     const char* c);

template <std::size_t capacity>
bool append_all(Text<capacity>* text, const char* a, const char* b, const char* c) {
    return append_text_all(text->chars, capacity, &text->length, a, b, c);
}

#endif
