// The program's start-up on POSIX systems: what the Windows start-up for GUI
// programs does before and after WinMain.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "platform/posix/layer.h"

namespace {

// A run started with standard input, output or error closed (`setup >&-`)
// would get its files on those numbers, and anything written to standard
// output or error (the printed message, a library's warning) would land in
// a kit's file or a copy. Each closed one is taken by a descriptor that
// reads and writes nothing, so that it stays as good as closed.
void fill_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        const int placeholder = open("/", O_PATH | O_CLOEXEC);
        if (placeholder < 0) return;  // nothing to hold them with: nothing else will open either
        if (placeholder != fd) {
            dup2(placeholder, fd);
            close(placeholder);
        }
    }
}

}  // namespace

extern "C" char __executable_start;

int main(int argc, char** argv) {
    fill_standard_descriptors();
    char* tail = posix_layer::set_command_line(argc, argv);
    // Lease breaks must reach the layer whatever the launcher left: an
    // ignored or blocked SIGIO would keep a writer waiting.
    posix_layer::prepare_lease_breaks();
    // A closed standard output must not end the run between two moves.
    std::signal(SIGPIPE, SIG_IGN);
    // Nor a file-size limit: a copy past it then fails with EFBIG, and the
    // file stays and is listed while the other moves go on.
    std::signal(SIGXFSZ, SIG_IGN);
#if defined(__i386__) || defined(__x86_64__)
    // The x87 setting the Windows start-up leaves for WinMain: invalid
    // operation, zero divide and overflow unmasked, 64-bit precision.
    const unsigned short control_word = 0x1332;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(control_word));
#endif
    return WinMain(reinterpret_cast<HINSTANCE>(&__executable_start), nullptr, tail, SW_SHOWDEFAULT);
}
