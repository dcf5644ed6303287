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

// Text that grows at its end inside a buffer of its own, always
// NUL-terminated. A piece is appended whole or not at all, so a text that
// has run out of room never ends in a cut word.
struct Text {
    char* chars;
    std::size_t capacity;
    std::size_t length;
};

// Appends piece when it fits with the NUL; returns whether it did.
bool append(Text* text, const char* piece);
// Whether a piece of length more, and the NUL, still fit.
bool fits(const Text* text, std::size_t more);

#endif
