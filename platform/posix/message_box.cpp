// MessageBoxA for the POSIX layer: SDL2's simple message box on a display
// that answers, its text wrapped to a readable width, else one line on
// standard output; either way followed by the names of the replaced files'
// second names that the layer left behind.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/posix/layer.h"

namespace {

// How long an X server may take to answer a new connection.
constexpr int kDisplayAnswerMilliseconds = 10000;

// Whether the X server in DISPLAY answers a connection within the time
// above. SDL's box connects without a time limit: to a server that accepts
// but never answers (a stopped one, a socket nobody reads) it would wait
// forever, after the files were moved and before the user is told. So a
// child process connects first, through Xlib as SDL does (the same display
// name, authorization and transport), and says whether it got a display;
// one that has not answered in time is ended. Only the connection is timed:
// once the box is up the user may take as long as they like to close it.
bool display_answers() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    const pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (child == 0) {
        close(ends[0]);
        typedef void* (*OpenDisplay)(const char* name);
        typedef int (*CloseDisplay)(void* display);
        void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        const auto open_display = x11 != nullptr ? reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay")) : nullptr;
        const auto close_display =
            x11 != nullptr ? reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay")) : nullptr;
        void* display = open_display != nullptr && close_display != nullptr ? open_display(nullptr) : nullptr;
        if (display != nullptr) {
            close_display(display);
            const char answered = 1;
            if (write(ends[1], &answered, 1) != 1) _exit(1);
        }
        _exit(0);
    }
    close(ends[1]);
    // The byte comes when the server answered; the end of the pipe without
    // it when the connection failed.
    pollfd wait_for = {ends[0], POLLIN, 0};
    int ready;
    do {
        ready = poll(&wait_for, 1, kDisplayAnswerMilliseconds);
    } while (ready < 0 && errno == EINTR);
    char answered = 0;
    if (ready > 0 && read(ends[0], &answered, 1) != 1) answered = 0;
    if (ready <= 0) kill(child, SIGKILL);
    close(ends[0]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return answered == 1;
}

// SDL is loaded only when a box can be shown, so that a run without a
// display, or a machine without SDL, pays nothing for it.
typedef int (*ShowSimpleMessageBox)(std::uint32_t flags, const char* title, const char* message, void* window);

bool show_sdl_box(const char* text, const char* caption) {
    const bool x11 = std::getenv("DISPLAY") != nullptr;
    if (!x11 && std::getenv("WAYLAND_DISPLAY") == nullptr) return false;
    void* sdl = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (sdl == nullptr) return false;
    const auto show = reinterpret_cast<ShowSimpleMessageBox>(dlsym(sdl, "SDL_ShowSimpleMessageBox"));
    if (show == nullptr || (x11 && !display_answers())) return false;
    // SDL's box is as wide as its longest line: the text is given with line
    // breaks, as Windows' box wraps it. Text too long for the buffer goes as
    // it is. Wrapping adds at most a line break for every two characters.
    static char wrapped[8192];
    const char* shown = posix_layer::wrap_lines(text, wrapped, sizeof wrapped) ? wrapped : text;
    // SDL stays loaded: it may have registered exit handlers of its own.
    return show(0, caption, shown, nullptr) == 0;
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

// Greedy wrapping: a line ends after the last space that keeps it within
// kBoxLineLength characters (the space stays at its end, where it shows
// nothing); a word longer than a line is cut where the line is full. Lines
// are counted in characters, each UTF-8 sequence one, never cut inside one.
bool posix_layer::wrap_lines(const char* text, char* out, std::size_t capacity) {
    std::size_t used = 0;
    const auto put = [&](char c) {
        if (used + 1 >= capacity) return false;
        out[used++] = c;
        return true;
    };
    // The characters in [begin, end): the bytes that start one.
    const auto characters = [](const char* begin, const char* end) {
        std::size_t n = 0;
        for (const char* p = begin; p < end; ++p)
            if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++n;
        return n;
    };
    std::size_t column = 0;
    const char* p = text;
    while (*p != '\0') {
        if (*p == '\n') {
            if (!put(*p++)) return false;
            column = 0;
            continue;
        }
        const char* word_end = p;
        while (*word_end != '\0' && *word_end != ' ' && *word_end != '\n') ++word_end;
        if (column > 0 && column + characters(p, word_end) > kBoxLineLength) {
            if (!put('\n')) return false;
            column = 0;
        }
        for (; p < word_end; ++p) {
            const bool starts_character = (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
            if (starts_character && column == kBoxLineLength) {
                if (!put('\n')) return false;
                column = 0;
            }
            if (!put(*p)) return false;
            if (starts_character) ++column;
        }
        for (; *p == ' '; ++p, ++column)
            if (!put(*p)) return false;
    }
    out[used] = '\0';
    return true;
}

namespace {

// The text and, where the layer left second names of replaced files behind
// (the core knows nothing of them), one sentence that names them: the first
// by its path, the others counted. The installer's longest text (3,071
// characters) and the longest sentence fit; a longer text goes as it is.
const char* with_second_names(const char* text) {
    const char* first;
    const unsigned count = posix_layer::second_names_left(&first);
    if (count == 0) return text;
    static char noted[4096];
    char more[32] = "";
    if (count > 1) std::snprintf(more, sizeof more, " and %u more", count - 1);
    const int length =
        std::snprintf(noted, sizeof noted, "%s Copies of replaced files were left behind: %s%s.", text, first, more);
    return length > 0 && static_cast<std::size_t>(length) < sizeof noted ? noted : text;
}

}  // namespace

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT) {
    lpText = with_second_names(lpText);
    if (show_sdl_box(lpText, lpCaption)) return IDOK;
    // No box could be shown: the message still reaches the user, as the
    // line "CAPTION: TEXT", and the result says no box was closed.
    write_printable(lpCaption);
    write_all(": ", 2);
    write_printable(lpText);
    write_all("\n", 1);
    return 0;
}
