// The floating-point state guard. Its body is per architecture, one file
// each: the x87 save and restore on x86, and MXCSR with them on x86-64,
// whose arithmetic runs on SSE. Every build of the program is for one of the
// two.
#include "messages/fpu_guard.h"

namespace {

// Every save passes through this block on its way from the processor to
// the caller, and every restore on its way back. It is shared, so a save
// and a restore must not run on two threads at once.
FpuStateBlock scratch;

// One assignment: the compiler copies the 32 words itself, inline (a loop
// it may turn into a call of memmove, which the Windows program does not
// import).
void copy_block(FpuStateBlock* to, const FpuStateBlock* from) { *to = *from; }

}  // namespace

#if defined(__x86_64__) || defined(_M_X64)
#include "messages/fpu_guard_x86_64.inc"
#elif defined(__i386__) || defined(_M_IX86)
#include "messages/fpu_guard_x86.inc"
#else
#error "the floating-point state guard has a body for x86 and x86-64 only"
#endif
