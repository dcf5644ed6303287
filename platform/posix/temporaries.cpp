// The temporary names a copy stands under where it cannot be an unnamed
// file, and the sweep of those that a killed run left behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/posix/layer.h"

// A name that no other run picks: the process's ID and a serial number.
void posix_layer::temporary_name(char* out, std::size_t size) {
    static unsigned serial;
    std::snprintf(out, size, ".korimba-%ld-%u.tmp", static_cast<long>(getpid()), serial++);
}

namespace {

// Reads a number in decimal without leading zeros, of at most ten digits,
// from *text on; false when there is none.
bool read_number(const char** text, long long* value) {
    const char* p = *text;
    *value = 0;
    while (*p >= '0' && *p <= '9' && p - *text < 11) *value = *value * 10 + (*p++ - '0');
    const long digits = p - *text;
    if (digits == 0 || digits > 10 || (digits > 1 && **text == '0')) return false;
    *text = p;
    return true;
}

}  // namespace

// Whether name is one that temporary_name gives, or the installer's own
// temporary (".korimba-<pid>.tmp"), and for which process.
bool posix_layer::is_temporary_name(const char* name, pid_t* pid) {
    static const char prefix[] = ".korimba-";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
    const char* p = name + sizeof prefix - 1;
    long long process, serial = 0;
    if (!read_number(&p, &process)) return false;
    if (*p == '-' && (++p, !read_number(&p, &serial))) return false;
    if (std::strcmp(p, ".tmp") != 0 || process <= 0 || process > INT_MAX || serial > UINT_MAX) return false;
    *pid = static_cast<pid_t>(process);
    return true;
}

bool posix_layer::is_live_runs_temporary(const char* name) {
    pid_t pid;
    return is_temporary_name(name, &pid) && pid != getpid() && (kill(pid, 0) == 0 || errno != ESRCH);
}

// A run killed in the middle of a copy under a temporary name leaves that
// file behind. The first copy into a directory in this process removes such
// files whose process no longer exists; those of a live process (a run
// going on at the same time, or this one) and every other name stay. A run
// in another PID namespace looks dead from here: losing its temporary only
// makes its copy fail, and its source stays.
void posix_layer::remove_stale_temporaries(int directory) {
    static struct {
        dev_t device;
        ino_t inode;
    } cleaned[16];
    static unsigned cleaned_count;
    struct stat st;
    if (fstat(directory, &st) != 0) return;
    for (unsigned i = 0; i < cleaned_count; ++i)
        if (cleaned[i].device == st.st_dev && cleaned[i].inode == st.st_ino) return;
    if (cleaned_count < sizeof cleaned / sizeof cleaned[0]) cleaned[cleaned_count++] = {st.st_dev, st.st_ino};

    const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return;
    }
    const pid_t self = getpid();
    while (const dirent* entry = readdir(listing)) {
        pid_t pid;
        if (!is_temporary_name(entry->d_name, &pid) || pid == self) continue;
        struct stat entry_st;
        if (fstatat(fd, entry->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry_st.st_mode)) continue;
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        unlinkat(fd, entry->d_name, 0);
    }
    closedir(listing);
}

int posix_layer::open_temporary(int directory, char* temporary, std::size_t size) {
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary_name(temporary, size);
        fd = openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) temporary[0] = '\0';
    return fd;
}
