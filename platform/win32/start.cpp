// The program's start-up on Windows, in place of the C runtime's: the
// installer needs none of what that start-up prepares, and it would leave
// the x87 unit in a state other than the one WinMain is written for.
#include "platform/win32.h"
#include "platform/win32/command_tail.h"

// The image's first byte, placed by the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Keeps every DLL loaded by name from now on (uxtheme.dll when the message
// box draws itself, and whatever it loads in turn) out of the program's own
// folder and the current directory. Both are usually Downloads, where any
// site may have left a DLL of that name. The load-time imports (kernel32,
// user32, msvcrt) are known DLLs that Windows never takes from there. The
// call came with Windows 8, and to Windows 7 with its update KB2533623:
// without it Windows does not start the program at all, which is safer
// than a program that would load such a DLL.
void search_dlls_in_system32_only() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace

// The image's entry point (the linker is told its name). Nothing runs
// before it, so there are no static constructors, and the core has none.
// Windows may enter with the stack aligned to four bytes only on x86, so
// the function realigns it for the code it calls.
extern "C" __attribute__((noreturn, force_align_arg_pointer)) void start_setup() {
    // First, before anything can load a DLL by name.
    search_dlls_in_system32_only();
    // The x87 setting WinMain starts from: invalid operation, zero divide
    // and overflow unmasked, 64-bit precision, round to nearest.
    const unsigned short control_word = 0x1332;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(control_word));
    char* tail = command_tail(GetCommandLineA());
    // The module's handle is the address it is loaded at, where the linker
    // puts __ImageBase.
    ExitProcess(static_cast<UINT>(WinMain(reinterpret_cast<HINSTANCE>(&__ImageBase), nullptr, tail, SW_SHOWDEFAULT)));
}
