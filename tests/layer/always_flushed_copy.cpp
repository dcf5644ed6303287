// The control build's stand-in for flushed_copy.cpp: every file passes for
// a copy made durable and unchanged since, so FlushFileBuffers never
// flushes one. The tests of the flush after a copy must fail with it.
#include "platform/posix/layer.h"

void posix_layer::remember_flushed_copy(int, int) {}

bool posix_layer::copy_already_flushed(int) { return true; }
