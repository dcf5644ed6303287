// The message reporter: caption from the command line, the box, and the
// floating-point guard around it.
#include "messages/show_message.h"

#include "messages/fpu_guard.h"
#include "platform/win32.h"

// Written out rather than called, so that the Windows program imports no C
// library: the C locale's blanks, one sign, and the digits behind it. A
// number too long for a long still ends behind all of its digits, as
// strtol's does.
const char* leading_number_end(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return text;
    while (*p >= '0' && *p <= '9') ++p;
    return p;
}

Caption derive_caption(const char* command_line) {
    // A leading number is passed over.
    const char* const start = leading_number_end(command_line);
    const char* name = start;
    for (const char* p = start; *p != '\0'; ++p)
        if (*p == '\\') name = p + 1;

    Caption caption;
    int length = 0;
    while (length < 32 && name[length] != '\0') {
        caption.text[length] = name[length];
        ++length;
    }
    // One trailing space, then one trailing quote: what is left of a quoted
    // program path whose command line ends in a blank.
    if (length > 0 && caption.text[length - 1] == ' ') --length;
    if (length > 0 && caption.text[length - 1] == '"') --length;
    caption.text[length] = '\0';

    if (length == 0) {
        const char fallback[] = "Error";
        for (int i = 0; i < static_cast<int>(sizeof fallback); ++i) caption.text[i] = fallback[i];
    }
    return caption;
}

void show_message(const char* text) {
    const Caption caption = derive_caption(GetCommandLineA());
    // 512 bytes are kept for the saved state, the size of the larger image
    // that FXSAVE writes; the guard fills and reads the first 128.
    union {
        FpuStateBlock block;
        unsigned char room[512];
    } caller_state;
    save_fpu_state(&caller_state.block);
    MessageBoxA(nullptr, text, caption.text, MB_OK);
    restore_fpu_state(&caller_state.block);
}
