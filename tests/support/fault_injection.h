// Makes chosen system calls fail, or transfer less than asked, as a failing
// disk would, in test programs linked with -Wl,--wrap for each wrapper that
// fault_injection.cpp defines (korimba_link_wrappers in tests/CMakeLists.txt
// finds them there). Only calls made by code linked into the program pass
// through the wrapper. A new call is one more name here and its wrapper in
// fault_injection.cpp.
#ifndef KORIMBA_TESTS_FAULT_INJECTION_H
#define KORIMBA_TESTS_FAULT_INJECTION_H

enum class Call {
    fsync,
    openat,
    linkat,
    renameat,
    copy_file_range,
    read,
    write,
    open,
    lease,
    pread,
    pwrite,
    lseek,
    ftruncate,
    fchmod,
    fchown,
    futimens,
    fsetxattr,
    unlink,
    seek_hole,
    syncfs,
    renameat2,
    link,
    uname,
    fchownat,
    sync_file_range,
    count
};

// The name of a call, for messages.
const char* call_name(Call call);

// The nth call (from 1) of that kind from now on fails with error; later
// calls go through again. Up to four calls of one kind can be made to fail.
// open stands for open and openat, which open a file or a directory by
// name (an O_PATH descriptor, which opens nothing for reading or writing,
// is not counted); openat for the opening of an unnamed file (O_TMPFILE)
// only; unlink for unlink and unlinkat; lease stands for fcntl, of which only the taking of a read lease
// counts and fails; seek_hole for lseek, of which only SEEK_HOLE counts and
// fails.
void fail_call(Call call, int nth, int error);
// The nth call (from 1) of that kind from now on transfers half of what it
// is asked (at least one byte): read, write, pread, pwrite and
// copy_file_range only.
void shorten_call(Call call, int nth);
// Every call of that kind from the nth on (from 1, counted from now) fails
// with error, until clear_faults: a file system that lacks the feature.
void fail_calls_from(Call call, int nth, int error);
// Runs action just before the next call of that kind, once: another
// process acting at the worst moment.
void before_next_call(Call call, void (*action)());
// Disarms every fault and resets the counts.
void clear_faults();
// How many calls of that kind were made since the last clear_faults.
int calls_made(Call call);
// From now on fstatfs reports file systems of this type (its magic number);
// 0, the default, reports the real one. clear_faults does not reset it.
void pretend_file_system(unsigned long type);
// From now on uname reports this kernel release ("5.4.0"); null, the
// default, reports the real one, and the layer reads it again either way.
// clear_faults does not reset it.
void pretend_kernel_release(const char* release);
// While true, lseek with SEEK_HOLE finds no hole before the end of the file,
// as on a file system that takes every block for data. clear_faults resets it.
void pretend_no_holes(bool on);

#endif
