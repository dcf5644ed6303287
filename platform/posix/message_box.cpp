// MessageBoxA for the POSIX layer: SDL2's simple message box on a display,
// else one line on standard output.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/win32.h"

namespace {

// SDL is loaded only when a box can be shown, so that a run without a
// display, or a machine without SDL, pays nothing for it.
typedef int (*ShowSimpleMessageBox)(std::uint32_t flags, const char* title, const char* message, void* window);

bool show_sdl_box(const char* text, const char* caption) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return false;
    void* sdl = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (sdl == nullptr) return false;
    const auto show = reinterpret_cast<ShowSimpleMessageBox>(dlsym(sdl, "SDL_ShowSimpleMessageBox"));
    // SDL stays loaded: it may have registered exit handlers of its own.
    return show != nullptr && show(0, caption, text, nullptr) == 0;
}

void write_all(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// The length of the UTF-8 sequence at text, 0 when none starts there:
// well-formed, shortest form, no surrogate, at most U+10FFFF.
int utf8_length(const unsigned char* text) {
    const unsigned char c = text[0];
    int length;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text[1] < low || text[1] > high) return 0;
    for (int i = 2; i < length; ++i)
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    return length;
}

// Writes text with every control character shown as '?': a file name in the
// text must neither break the one line nor send escape sequences to the
// terminal. That covers the C0 controls and DEL, and the C1 controls, which
// a terminal may take as single bytes (0x9B starts a sequence like ESC [)
// or encoded in UTF-8. Text is taken as UTF-8, what names are on Linux
// today; any other byte of 0x80 or more is not a character there, and is
// shown as '?' too.
void write_printable(const char* text) {
    char buffer[256];
    std::size_t used = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != '\0') {
        int length = *p < 0x80 ? 1 : utf8_length(p);
        const bool control = *p < 0x20 || *p == 0x7F || (length == 2 && p[0] == 0xC2 && p[1] < 0xA0);
        if (length == 0 || control) {
            buffer[used++] = '?';
            length = length == 0 ? 1 : length;
        } else {
            for (int i = 0; i < length; ++i) buffer[used++] = static_cast<char>(p[i]);
        }
        p += length;
        if (used > sizeof buffer - 4) {
            write_all(buffer, used);
            used = 0;
        }
    }
    write_all(buffer, used);
}

}  // namespace

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT) {
    if (show_sdl_box(lpText, lpCaption)) return IDOK;
    // No box could be shown: the message still reaches the user, as the
    // line "CAPTION: TEXT", and the result says no box was closed.
    write_printable(lpCaption);
    write_all(": ", 2);
    write_printable(lpText);
    write_all("\n", 1);
    return 0;
}
