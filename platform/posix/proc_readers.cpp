// What /proc and /sys say of a file system: whether an ext4 one keeps a
// journal that commits in order, and where an overlay's mount and its upper directory are.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/layer.h"

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Copies a field of mountinfo, where a space, tab, newline or backslash (and
// in an option's value, a comma) is written as \ and three octal digits,
// undoing that; false when it does not fit.
bool unescape(const char* from, std::size_t length, char* out, std::size_t size) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = from[i];
        if (c == '\\' && i + 3 < length && from[i + 1] >= '0' && from[i + 1] <= '3' && is_octal(from[i + 2]) &&
            is_octal(from[i + 3])) {
            c = static_cast<char>((from[i + 1] - '0') * 64 + (from[i + 2] - '0') * 8 + (from[i + 3] - '0'));
            i += 3;
        }
        if (n + 1 >= size) return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

// Undoes, in place, the overlay's own escape of a path in its options: a
// backslash stands before a comma, or a backslash, that belongs to the path.
void unescape_overlay_path(char* path) {
    char* to = path;
    for (const char* from = path; *from != '\0'; ++from) {
        if (*from == '\\' && from[1] != '\0') ++from;
        *to++ = *from;
    }
    *to = '\0';
}

// A field of a line, which fields separate with one space each.
struct Field {
    const char* text = nullptr;
    std::size_t length = 0;
};

// The field after the one that ends at from (or the first, from the line's
// start); empty at the line's end.
Field next_field(const char*& from) {
    Field field;
    if (*from == '\0') return field;
    field.text = from;
    while (from[field.length] != ' ' && from[field.length] != '\0') ++field.length;
    from += field.length;
    if (*from == ' ') ++from;
    return field;
}

bool is(const Field& field, const char* text) {
    return field.text != nullptr && std::strlen(text) == field.length &&
           std::strncmp(field.text, text, field.length) == 0;
}

}  // namespace

namespace posix_layer {

namespace {

// Whether the option list (one option a line, as /proc shows it) holds
// option as a whole line.
bool has_option(const char* options, const char* option) {
    const std::size_t length = std::strlen(option);
    for (const char* at = options; (at = std::strstr(at, option)) != nullptr; at += length)
        if ((at == options || at[-1] == '\n') && (at[length] == '\n' || at[length] == '\0')) return true;
    return false;
}

// Where the superblock lies on an ext4 device, and what of it is read.
constexpr off_t kSuperblockOffset = 1024;
constexpr std::size_t kMagicAt = 0x38, kCompatFeaturesAt = 0x5C;
constexpr unsigned kCompatFastCommit = 0x400;

}  // namespace

bool ext4_superblock_unordered(const unsigned char* superblock, std::size_t size) {
    if (size < kCompatFeaturesAt + 4 || superblock[kMagicAt] != 0x53 || superblock[kMagicAt + 1] != 0xEF) return true;
    const unsigned char* compat = superblock + kCompatFeaturesAt;
    const unsigned features = compat[0] | compat[1] << 8 | compat[2] << 16 | static_cast<unsigned>(compat[3]) << 24;
    return (features & kCompatFastCommit) != 0;
}

// An ext4 file system with a journal names the journal's data mode among
// its options in /proc, and barrier or nobarrier, and an asynchronous
// commit. Fast commits (which log an fsync's inodes outside the order of
// the transactions) are a feature of the superblock that no option shows:
// read from the device itself, which only a process that may read it can;
// where it cannot, the journal counts as one that keeps no order.
Ext4Journal ext4_journal(dev_t device) {
    char path[320], target[256];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(device), minor(device));
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length <= 0) return Ext4Journal::none;
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    const char* name = slash != nullptr ? slash + 1 : target;
    std::snprintf(path, sizeof path, "/proc/fs/ext4/%s/options", name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Ext4Journal::none;
    char options[4096];
    const ssize_t got = read(fd, options, sizeof options - 1);
    close(fd);
    if (got <= 0) return Ext4Journal::none;
    options[got] = '\0';
    if (std::strncmp(options, "data=", 5) != 0 && std::strstr(options, "\ndata=") == nullptr) return Ext4Journal::none;
    if (!(has_option(options, "data=ordered") || has_option(options, "data=journal")) ||
        has_option(options, "nobarrier") || has_option(options, "journal_async_commit"))
        return Ext4Journal::other;
    std::snprintf(path, sizeof path, "/dev/%s", name);
    const int disk = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (disk < 0) return Ext4Journal::other;
    unsigned char superblock[1024];
    const ssize_t read_bytes = pread(disk, superblock, sizeof superblock, kSuperblockOffset);
    struct stat st;
    const bool same = fstat(disk, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device;
    close(disk);
    if (!same || read_bytes != static_cast<ssize_t>(sizeof superblock)) return Ext4Journal::other;
    return ext4_superblock_unordered(superblock, sizeof superblock) ? Ext4Journal::other : Ext4Journal::ordered;
}

long mount_id_of(int fd) {
    char path[64], text[1024];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) return -1;
    const ssize_t got = read(info, text, sizeof text - 1);
    close(info);
    if (got <= 0) return -1;
    text[got] = '\0';
    const char* field = std::strstr(text, "mnt_id:");
    return field != nullptr ? std::strtol(field + 7, nullptr, 10) : -1;
}

// The line: id parent major:minor root mount-point options, optional
// fields, "-", then type source super-options. Only the super options name
// the upper directory, as the option upperdir=; the same text may stand
// anywhere else (in the source, which the mounter chose, or in another
// option's path). Within the field the options are separated by commas:
// one in a path is escaped (\054), as is the backslash before it that the
// overlay keeps (\134).
bool overlay_mount_line(const char* line, char* root, char* mount_point, char* upper, std::size_t size) {
    const char* at = line;
    Field fields[5];
    for (Field& field : fields) field = next_field(at);
    Field field = next_field(at);  // the mount options
    while (field.text != nullptr && !is(field, "-")) field = next_field(at);
    const Field type = next_field(at);
    next_field(at);  // the source
    const Field options = next_field(at);
    if (fields[4].text == nullptr || !is(type, "overlay") || options.text == nullptr) return false;
    const char* const options_end = options.text + options.length;
    for (const char* option = options.text; option < options_end;) {
        const char* end = option;
        while (end < options_end && *end != ',') ++end;
        constexpr std::size_t kName = sizeof "upperdir=" - 1;
        if (static_cast<std::size_t>(end - option) > kName && std::strncmp(option, "upperdir=", kName) == 0) {
            if (!unescape(option + kName, static_cast<std::size_t>(end - option) - kName, upper, size)) return false;
            unescape_overlay_path(upper);
            // A relative path counts from the mounter's directory, unknown here.
            return upper[0] == '/' && unescape(fields[3].text, fields[3].length, root, size) &&
                   unescape(fields[4].text, fields[4].length, mount_point, size);
        }
        option = end + 1;
    }
    return false;
}

bool overlay_mount(long id, char* root, char* mount_point, char* upper, std::size_t size) {
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static char buffer[65536];
    std::size_t held = 0;
    bool found = false, seen = false;
    for (;;) {
        const ssize_t got = read(fd, buffer + held, sizeof buffer - 1 - held);
        if (got <= 0) break;
        held += static_cast<std::size_t>(got);
        buffer[held] = '\0';
        char* line = buffer;
        for (char* end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            if (std::strtol(line, nullptr, 10) != id) continue;
            found = overlay_mount_line(line, root, mount_point, upper, size);
            seen = true;
            break;
        }
        if (seen) break;
        held = static_cast<std::size_t>(buffer + held - line);
        std::memmove(buffer, line, held);
        if (held == sizeof buffer - 1) break;  // one line longer than the buffer
    }
    close(fd);
    return found;
}

}  // namespace posix_layer
