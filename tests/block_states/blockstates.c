// The guest's half of the block-level power-cut check: lays out the kit, and
// replays a dm-log-writes log of a run into crash states, recovers each one
// with the file system's own tools and checks the kit in it.
//   blockstates seed SEED FS LABEL   (prints the seed of one recording)
//   blockstates kit DIR SEED [many]   (many: the big kit, 200 small headers)
//   blockstates check LOG BASE COW FS KITDIR MNT LABEL [options]
// A state is the base image (the file system before the run) with a set of
// the logged writes applied: everything before some flush, and a subset of
// the writes between that flush and the next. Each state is built on a
// transient dm-snapshot of BASE with COW as its store, so BASE is never
// written and nothing is copied per state.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The small kit: ten headers and a library. The big one (blockstates kit
// DIR SEED many): 200 small headers and the library.
#define KIT_HEADERS 10
#define MANY_HEADERS 200
#define KIT_MAX (MANY_HEADERS + 1)
#define LIBRARY_SIZE (48 * 1024)

enum { FLUSH = 1, FUA = 2, DISCARD = 4, MARK = 8 };

struct entry {
    uint64_t sector, count, flags;  // sector and count in 512-byte units
    uint64_t data;                  // byte offset of the data in the log
    char mark[64];
};

struct epoch {
    int first, count;  // indexes into writes[]
    int flush;         // the entry of the last flush before it, -1 for the first epoch
};

static struct entry *entries;
static int entry_count;
static int *writes;  // indexes into entries[] of the writes, in log order
static int write_count;
static struct epoch *epochs;
static int epoch_count;
static int log_fd;

static void die(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "blockstates: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    exit(2);
}

static void *grow(void *array, int count, size_t size) {
    if ((count & (count - 1)) != 0 && count != 0) return array;
    void *bigger = realloc(array, (count == 0 ? 16 : (size_t)count * 2) * size);
    if (!bigger) die("out of memory");
    return bigger;
}

static uint64_t rng_state;
static uint64_t next_random(void) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

// ---------------------------------------------------------------- the kit

// The kit as the check reads it back from its directory: every *.h and
// *.lib there, in the order of their names.
static char *kit_names[KIT_MAX];
static int kit_count;
static char *kit_content[KIT_MAX];
static size_t kit_size[KIT_MAX];
static char *old_content[KIT_MAX];  // the older version in INCLUDE or LIB before the run, if any
static size_t old_size[KIT_MAX];

static int ends_with(const char *name, const char *suffix) {
    size_t n = strlen(name), s = strlen(suffix);
    return n > s && strcmp(name + n - s, suffix) == 0;
}

static int is_library(const char *name) { return ends_with(name, ".lib"); }

static void write_random_file(const char *path, size_t size) {
    char *data = malloc(size);
    for (size_t i = 0; i < size; i++) data[i] = (char)(next_random() >> 24);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size || close(fd) != 0) die("cannot write %s", path);
    free(data);
}

static int make_kit(const char *dir, uint64_t seed, int many) {
    char path[512], name[32];
    rng_state = seed | 1;
    mkdir(dir, 0755);
    // Small kit: headers from 200 bytes to 9 KiB, spread so that some fill
    // less than a block and some span several. Big kit: each header from 32
    // to 2,048 bytes, drawn, so that most share a block with nothing of
    // their own and the run is all names and flushes.
    static const size_t sizes[KIT_HEADERS] = {200, 9216, 1000, 4096, 5000, 333, 7777, 2048, 4097, 8191};
    int headers = many ? MANY_HEADERS : KIT_HEADERS;
    for (int i = 0; i <= headers; i++) {
        if (i < headers)
            snprintf(name, sizeof name, "k%d.h", i);
        else
            snprintf(name, sizeof name, "korimba.lib");
        size_t size = i == headers ? LIBRARY_SIZE : many ? 32 + next_random() % 2017 : sizes[i];
        snprintf(path, sizeof path, "%s/%s", dir, name);
        write_random_file(path, size);
    }
    // One kit in three is fresh: the run makes INCLUDE and LIB. The others
    // have older versions that the run replaces: always k0.h, and each other
    // file with even odds, of sizes of their own.
    snprintf(path, sizeof path, "%s/old", dir);
    mkdir(path, 0755);
    int fresh = next_random() % 3 == 0;
    for (int i = 0; i <= headers && !fresh; i++) {
        if (i > 0 && next_random() >> 63) continue;
        if (i < headers)
            snprintf(name, sizeof name, "k%d.h", i);
        else
            snprintf(name, sizeof name, "korimba.lib");
        snprintf(path, sizeof path, "%s/old/%s", dir, name);
        size_t size = i == 0 ? 3000 : 100 + next_random() % 9000;
        if (many && i < headers) size = 32 + size % 2017;
        write_random_file(path, size);
    }
    return 0;
}

static char *read_whole(const char *path, size_t *size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return NULL;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return NULL;
    }
    char *data = malloc(st.st_size + 1);
    ssize_t got = 0, n;
    while (got < st.st_size && (n = read(fd, data + got, st.st_size - got)) > 0) got += n;
    close(fd);
    if (got != st.st_size) {
        free(data);
        return NULL;
    }
    *size = got;
    return data;
}

static int kit_file(const struct dirent *d) {
    return d->d_type == DT_REG && (ends_with(d->d_name, ".h") || is_library(d->d_name));
}

static void load_kit(const char *dir) {
    char path[512];
    struct dirent **names;
    int n = scandir(dir, &names, kit_file, alphasort);
    if (n <= 0) die("no kit in %s", dir);
    if (n > KIT_MAX) die("%d files in the kit at %s, at most %d", n, dir, KIT_MAX);
    for (int i = 0; i < n; i++) {
        kit_names[i] = strdup(names[i]->d_name);
        free(names[i]);
        snprintf(path, sizeof path, "%s/%s", dir, kit_names[i]);
        if (!(kit_content[i] = read_whole(path, &kit_size[i]))) die("no kit file %s", path);
        snprintf(path, sizeof path, "%s/old/%s", dir, kit_names[i]);
        old_content[i] = read_whole(path, &old_size[i]);
    }
    free(names);
    kit_count = n;
}

// ------------------------------------------------------------ the log

struct log_super {
    uint64_t magic, version, nr_entries;
    uint32_t sectorsize;
} __attribute__((packed));

struct log_entry {
    uint64_t sector, nr_sectors, flags, data_len;
} __attribute__((packed));

static void read_log(const char *path) {
    log_fd = open(path, O_RDONLY);
    if (log_fd < 0) die("cannot open %s", path);
    struct log_super super;
    if (pread(log_fd, &super, sizeof super, 0) != sizeof super) die("cannot read the log's super block");
    if (super.magic != 0x6a736677736872ULL || super.version != 1) die("%s is not a dm-log-writes log", path);
    uint64_t unit = super.sectorsize, at = unit;  // entries start after the super block
    char block[4096];
    if (unit < 512 || unit > sizeof block) die("unexpected log sector size %llu", (unsigned long long)unit);
    for (uint64_t i = 0; i < super.nr_entries; i++) {
        struct log_entry raw;
        if (pread(log_fd, block, unit, at) != (ssize_t)unit) die("log ends early at entry %llu", (unsigned long long)i);
        memcpy(&raw, block, sizeof raw);
        entries = grow(entries, entry_count, sizeof *entries);
        struct entry *e = &entries[entry_count++];
        memset(e, 0, sizeof *e);
        // The log counts in the data device's sectors as the log device sees them.
        e->sector = raw.sector * (unit / 512);
        e->count = raw.nr_sectors * (unit / 512);
        e->flags = raw.flags;
        at += unit;
        e->data = at;
        if (raw.flags & MARK) {
            size_t n = raw.data_len < sizeof e->mark - 1 ? raw.data_len : sizeof e->mark - 1;
            memcpy(e->mark, block + sizeof raw, n);
        } else if (!(raw.flags & DISCARD)) {
            at += raw.nr_sectors * unit;
        }
    }
}

// Splits the writes into epochs at the flushes: a flush (alone, or before a
// write that carries it) ends the epoch before it. A write with FUA does not
// end its epoch: it is on disk when it completes, but it flushes nothing
// that came before it.
static void split_epochs(void) {
    int open_first = 0, open_flush = -1;
    for (int i = 0; i < entry_count; i++) {
        struct entry *e = &entries[i];
        if (e->flags & MARK) continue;
        if (e->flags & FLUSH) {
            if (write_count > open_first) {
                epochs = grow(epochs, epoch_count, sizeof *epochs);
                epochs[epoch_count++] = (struct epoch){open_first, write_count - open_first, open_flush};
                open_first = write_count;
            }
            open_flush = i;
        }
        if (e->count == 0) continue;
        writes = grow(writes, write_count, sizeof *writes);
        writes[write_count++] = i;
    }
    epochs = grow(epochs, epoch_count, sizeof *epochs);
    epochs[epoch_count++] = (struct epoch){open_first, write_count - open_first, open_flush};
}

// The entry of the mark of that name, -1 when the log has none.
static int find_mark(const char *name) {
    for (int i = 0; i < entry_count; i++)
        if ((entries[i].flags & MARK) && strcmp(entries[i].mark, name) == 0) return i;
    return -1;
}

// The epoch a crash just after the entry falls in: the one whose writes
// the next flush after it ends.
static int epoch_of_entry(int entry) {
    int e = 0;
    while (e + 1 < epoch_count && epochs[e + 1].flush >= 0 && epochs[e + 1].flush < entry) e++;
    return e;
}

// ------------------------------------------------------------ the states

enum kind { AFTER_FLUSH, PREFIX, ALL_BUT_ONE, RANDOM };
static const char *kind_names[] = {"after flush", "prefix", "all but one", "random subset"};

struct state {
    int epoch;  // every write of the epochs before it is applied
    enum kind kind;
    int detail;             // prefix length, or the write left out, or the subset's number
    uint64_t hash;          // of the set of writes of the epoch applied
    unsigned char *chosen;  // one byte per write of the epoch
};

static struct state *states;
static int state_count;

static uint64_t hash_choice(int epoch, const unsigned char *chosen, int n) {
    uint64_t h = 1469598103934665603ULL ^ (uint64_t)epoch;
    for (int i = 0; i < n; i++) h = (h ^ (chosen[i] ? (uint64_t)i + 1 : 0)) * 1099511628211ULL;
    return h;
}

// A write with FUA is on disk once it completes, and the log lists writes
// in the order they completed: a state that keeps a write logged after a
// FUA write of its epoch keeps the FUA write too (a file system issues what
// depends on a FUA write only once that has completed). The writes before
// it stay as volatile as any other write of the epoch.
static void keep_fua_writes(int epoch, unsigned char *chosen) {
    const struct epoch *ep = &epochs[epoch];
    int last = -1;
    for (int i = 0; i < ep->count; i++)
        if (chosen[i]) last = i;
    for (int i = 0; i < last; i++)
        if (entries[writes[ep->first + i]].flags & FUA) chosen[i] = 1;
}

static void add_state(int epoch, enum kind kind, int detail, unsigned char *chosen) {
    int n = epochs[epoch].count, taken = 0;
    keep_fua_writes(epoch, chosen);
    for (int i = 0; i < n; i++) taken += chosen[i];
    // The whole epoch is the next epoch's state after its flush.
    if (taken == n && n > 0 && (epoch + 1 < epoch_count || kind == RANDOM)) {
        free(chosen);
        return;
    }
    if (taken == 0 && kind != AFTER_FLUSH) {
        free(chosen);
        return;
    }
    uint64_t h = hash_choice(epoch, chosen, n);
    for (int s = 0; s < state_count; s++)
        if (states[s].epoch == epoch && states[s].hash == h && memcmp(states[s].chosen, chosen, n) == 0) {
            free(chosen);
            return;
        }
    states = grow(states, state_count, sizeof *states);
    states[state_count++] = (struct state){epoch, kind, detail, h, chosen};
}

// Up to cap values out of 1..n-1 (all of them when they fit), evenly spread.
static int spread(int i, int n, int cap) { return n - 1 <= cap ? i + 1 : 1 + (int)((int64_t)i * (n - 2) / (cap - 1)); }

// The mark a program puts in the log as it claims success (marks.c), -1
// when it made no claim; and how many epochs to draw states from (0: all).
static int claim_entry = -1;
static int epochs_wanted;
static unsigned char *drawn;  // one byte per epoch: its states are drawn

static void draw_epoch(int e) {
    if (e >= 0 && e < epoch_count) drawn[e] = 1;
}

// A run over a big kit has an epoch for each of its hundreds of flushes,
// more than the check can take through recovery one by one. With
// epochs_wanted N, states are drawn from N epochs: the first, the last
// two, the epochs around the claim of success and the program's exit,
// every epoch from the claim (or the exit) to the end (the kernel's
// writeback and the unmount's flushes, up to N/2 of them), and the rest
// drawn at random from the seed.
static void draw_epochs(void) {
    free(drawn);
    drawn = calloc(epoch_count, 1);
    if (epochs_wanted <= 0 || epochs_wanted >= epoch_count) {
        memset(drawn, 1, epoch_count);
        return;
    }
    int last = epoch_count - 1, ends[2] = {claim_entry, find_mark("exit")}, end = last + 1;
    draw_epoch(0), draw_epoch(last), draw_epoch(last - 1);
    for (int k = 0; k < 2; k++) {
        if (ends[k] < 0) continue;
        int e = epoch_of_entry(ends[k]);
        draw_epoch(e - 1), draw_epoch(e), draw_epoch(e + 1);
        if (e < end) end = e;
    }
    for (int e = end, taken = 0; e <= last && taken < epochs_wanted / 2; e++, taken++) draw_epoch(e);
    int *others = malloc(epoch_count * sizeof *others), left = 0, chosen = 0;
    for (int e = 0; e < epoch_count; e++)
        if (drawn[e])
            chosen++;
        else
            others[left++] = e;
    for (; chosen < epochs_wanted && left > 0; chosen++) {
        int pick = (int)(next_random() % (uint64_t)left);
        drawn[others[pick]] = 1;
        others[pick] = others[--left];
    }
    free(others);
}

static void enumerate_states(int cap, int randoms, uint64_t seed) {
    rng_state = seed | 1;
    draw_epochs();
    for (int e = 0; e < epoch_count; e++) {
        if (!drawn[e]) continue;
        int n = epochs[e].count;
        add_state(e, AFTER_FLUSH, 0, calloc(n + 1, 1));
        if (n == 0) continue;
        int prefixes = n - 1 < cap ? n - 1 : cap;
        for (int i = 0; i < prefixes; i++) {
            int length = spread(i, n, cap);
            unsigned char *chosen = calloc(n, 1);
            memset(chosen, 1, length);
            add_state(e, PREFIX, length, chosen);
        }
        int omitted = n < cap ? n : cap;
        for (int i = 0; n >= 2 && i < omitted; i++) {
            int left_out = n <= cap ? i : (int)((int64_t)i * (n - 1) / (cap - 1));
            unsigned char *chosen = malloc(n);
            memset(chosen, 1, n);
            chosen[left_out] = 0;
            add_state(e, ALL_BUT_ONE, left_out + 1, chosen);
        }
        for (int r = 0; n >= 3 && r < randoms; r++) {
            unsigned char *chosen = malloc(n);
            for (int i = 0; i < n; i++) chosen[i] = next_random() >> 63;
            add_state(e, RANDOM, r + 1, chosen);
        }
    }
    // Right after the claim of success: the prefixes of its epoch that end
    // at each of the first writes logged after it (evenly spread prefixes
    // of a long epoch could all fall before it or well after it).
    if (claim_entry >= 0) {
        int e = epoch_of_entry(claim_entry), n = epochs[e].count, before = 0;
        while (before < n && writes[epochs[e].first + before] < claim_entry) before++;
        for (int length = before + 1; length <= n && length <= before + cap; length++) {
            unsigned char *chosen = calloc(n, 1);
            memset(chosen, 1, length);
            add_state(e, PREFIX, length, chosen);
        }
    }
    // Last, everything the run wrote: the disk after a clean unmount.
    int n = epochs[epoch_count - 1].count;
    if (n > 0) {
        unsigned char *chosen = malloc(n);
        memset(chosen, 1, n);
        add_state(epoch_count - 1, PREFIX, n, chosen);
    }
}

// The log's entry a state reaches: its last write, or the flush that
// starts its epoch when it has none of the epoch's writes.
static int state_position(const struct state *s) {
    const struct epoch *ep = &epochs[s->epoch];
    for (int i = ep->count - 1; i >= 0; i--)
        if (s->chosen[i]) return writes[ep->first + i];
    return ep->flush;
}

// A state that reaches past the claim of success is a crash after the
// program said the kit was installed: the kit must then be in place. (A
// state with only writes logged before the claim may be one too, the
// writes after it lost from the disk's cache; it is checked as any other
// state, not against the claim.)
static int after_claim(const struct state *s) { return claim_entry >= 0 && state_position(s) > claim_entry; }

// The last mark logged before the state's last write (or before the flush
// that starts its epoch): the last call of the run that had returned by then.
static const char *call_before(const struct state *s) {
    const struct epoch *ep = &epochs[s->epoch];
    int last = -1;
    for (int i = ep->count - 1; i >= 0 && last < 0; i--)
        if (s->chosen[i]) last = writes[ep->first + i];
    if (last < 0) last = ep->count > 0 ? writes[ep->first] - 1 : entry_count - 1;
    for (int i = last; i >= 0; i--)
        if (i < entry_count && (entries[i].flags & MARK)) return entries[i].mark;
    return "the start";
}

// ------------------------------------------------------------ running tools

// Runs a tool and returns its exit code, or -1 when it could not be run or
// did not end by itself (fork, exec or waitpid failed, or a signal ended
// it), with the reason in why. A tool that never ran must not read as one
// that found the state clean, or as one that found it damaged.
static int run(const char *const argv[], int quiet, char *why, size_t why_size) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        snprintf(why, why_size, "%s: pipe failed: %s", argv[0], strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        snprintf(why, why_size, "%s: fork failed: %s", argv[0], strerror(errno));
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(argv[0], (char *const *)argv);
        int error = errno;
        if (write(report[1], &error, sizeof error) != sizeof error) _exit(127);
        _exit(127);
    }
    close(report[1]);
    int exec_error = 0;
    ssize_t got;
    while ((got = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) continue;
    close(report[0]);
    int status;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) continue;
    if (waited != pid) {
        snprintf(why, why_size, "%s: waitpid failed: %s", argv[0], strerror(errno));
        return -1;
    }
    if (got == sizeof exec_error) {
        snprintf(why, why_size, "%s: cannot be run: %s", argv[0], strerror(exec_error));
        return -1;
    }
    if (!WIFEXITED(status)) {
        snprintf(why, why_size, "%s: ended by signal %d", argv[0], WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

// Stops the whole check: a state whose recovery could not be run is
// neither clean nor damaged, and no verdict may stand on it.
static void recovery_failed(const char *fs, const char *program, int state, const char *why) {
    printf("KBERROR %s %s recovery of state %d could not be run: %s\n", fs, program, state + 1, why);
    fflush(stdout);
    exit(3);
}

// The state device: a transient dm-snapshot of BASE over COW, made and
// removed through the device mapper's ioctls (running dmsetup twice per
// state costs more than most checks), with a node of its own.
static const char *state_device = "/tmp/kbstate";

// A long log (the big kit) with a device of its own to spare (--moving-base
// DEV): the states go in the order of their epochs, and the writes of the
// epochs before a state's are applied once, to a transient snapshot of
// BASE over DEV that moves on from epoch to epoch; each state is then a
// snapshot of that, with only its own epoch's writes applied. Otherwise
// each state applies every write before it again, thousands a state in a
// log of hundreds of epochs.
static const char *base_device = "/tmp/kbbase";
static int base_epoch = -1;  // the epochs before it are on the moving base; -1: no moving base

static int dm_call(const char *name, unsigned long request, const char *table, uint64_t sectors, dev_t *dev) {
    union {
        struct dm_ioctl io;
        char bytes[sizeof(struct dm_ioctl) + sizeof(struct dm_target_spec) + 256];
    } buffer;
    memset(&buffer, 0, sizeof buffer);
    buffer.io.version[0] = DM_VERSION_MAJOR;
    buffer.io.data_size = sizeof buffer;
    buffer.io.data_start = sizeof(struct dm_ioctl);
    snprintf(buffer.io.name, sizeof buffer.io.name, "%s", name);
    if (table) {
        struct dm_target_spec *target = (struct dm_target_spec *)(buffer.bytes + sizeof(struct dm_ioctl));
        buffer.io.target_count = 1;
        target->sector_start = 0;
        target->length = sectors;
        snprintf(target->target_type, sizeof target->target_type, "snapshot");
        snprintf((char *)(target + 1), 256, "%s", table);
    }
    static int control = -1;
    if (control < 0 && (control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC)) < 0) die("no /dev/mapper/control");
    if (ioctl(control, request, &buffer) != 0) return -1;
    if (dev) *dev = (dev_t)buffer.io.dev;
    return 0;
}

// A transient snapshot named NAME of ORIGIN over COW, at the node NODE.
static void make_snapshot(const char *name, const char *node, const char *origin, const char *cow, int state) {
    char table[256];
    int fd = open(origin, O_RDONLY);
    off_t size = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
    if (fd >= 0) close(fd);
    if (size <= 0) die("cannot size %s", origin);
    snprintf(table, sizeof table, "%s %s N 8", origin, cow);
    dev_t dev;
    if (dm_call(name, DM_DEV_CREATE, NULL, 0, NULL) != 0 ||
        dm_call(name, DM_TABLE_LOAD, table, size / 512, NULL) != 0 || dm_call(name, DM_DEV_SUSPEND, NULL, 0, &dev) != 0)
        die("cannot make the device %s of state %d: %s", name, state, strerror(errno));
    unlink(node);
    if (mknod(node, S_IFBLK | 0600, dev) != 0) die("cannot make %s: %s", node, strerror(errno));
}

static void make_state_device(const char *base, const char *cow, int state) {
    make_snapshot("kbstate", state_device, base_epoch >= 0 ? base_device : base, cow, state);
}

static void remove_state_device(void) {
    for (int tries = 0; dm_call("kbstate", DM_DEV_REMOVE, NULL, 0, NULL) != 0; tries++) {
        if (tries == 50) die("cannot remove the state device: %s", strerror(errno));
        usleep(100000);
    }
}

static void apply_write(int device, const struct entry *e) {
    static char buffer[1 << 20];
    uint64_t left = e->count * 512, from = e->data, to = e->sector * 512;
    while (left > 0) {
        size_t n = left < sizeof buffer ? left : sizeof buffer;
        if (e->flags & DISCARD)
            memset(buffer, 0, n);
        else if (pread(log_fd, buffer, n, from) != (ssize_t)n)
            die("cannot read the log");
        if (pwrite(device, buffer, n, to) != (ssize_t)n) die("cannot write the state device: %s", strerror(errno));
        left -= n, from += n, to += n;
    }
}

static void apply_epochs(const char *path, int from, int to) {
    int device = open(path, O_WRONLY);
    if (device < 0) die("cannot open %s", path);
    for (int e = from; e < to; e++)
        for (int i = 0; i < epochs[e].count; i++) apply_write(device, &entries[writes[epochs[e].first + i]]);
    if (fsync(device) != 0) die("cannot flush %s", path);
    close(device);
}

// Moves the moving base on to the state's epoch (no state device exists
// then: the base is not written under a snapshot of it).
static void move_base(const struct state *s) {
    if (base_epoch < 0 || s->epoch <= base_epoch) return;
    apply_epochs(base_device, base_epoch, s->epoch);
    base_epoch = s->epoch;
}

static void apply_state(const struct state *s) {
    int device = open(state_device, O_WRONLY);
    if (device < 0) die("cannot open %s", state_device);
    for (int e = base_epoch >= 0 ? base_epoch : 0; e < s->epoch; e++)
        for (int i = 0; i < epochs[e].count; i++) apply_write(device, &entries[writes[epochs[e].first + i]]);
    for (int i = 0; i < epochs[s->epoch].count; i++)
        if (s->chosen[i]) apply_write(device, &entries[writes[epochs[s->epoch].first + i]]);
    if (fsync(device) != 0) die("cannot flush the state device");
    close(device);
}

// The states in the order of their epochs, each epoch's in the order drawn.
static void sort_states_by_epoch(void) {
    for (int i = 1; i < state_count; i++) {
        struct state moving = states[i];
        int j = i;
        for (; j > 0 && states[j - 1].epoch > moving.epoch; j--) states[j] = states[j - 1];
        states[j] = moving;
    }
}

// ------------------------------------------------------------ the check

struct verdict {
    int lost, torn, broken, not_run;
    int early;  // the run had claimed success, and the kit was not all in place
    char why[400];
};

static void note(struct verdict *v, const char *format, ...) {
    size_t used = strlen(v->why);
    if (used + 4 >= sizeof v->why) return;
    va_list args;
    va_start(args, format);
    if (used) used += snprintf(v->why + used, sizeof v->why - used, "; ");
    vsnprintf(v->why + used, sizeof v->why - used, format, args);
    va_end(args);
}

static int same(const char *data, size_t size, const char *want, size_t want_size) {
    return data && want && size == want_size && memcmp(data, want, size) == 0;
}

// A name the movers use as a temporary: never a final name.
static int is_temporary(const char *name) { return name[0] == '.'; }

static int kit_index(const char *name, int library) {
    for (int i = 0; i < kit_count; i++)
        if (strcmp(kit_names[i], name) == 0 && is_library(name) == library) return i;
    return -1;
}

// Every name in INCLUDE or LIB that is not a temporary holds a complete
// version of the file of that name.
static void check_target(struct verdict *v, const char *kit, const char *sub, int library) {
    char path[600];
    snprintf(path, sizeof path, "%s/%s", kit, sub);
    DIR *dir = opendir(path);
    if (!dir) return;
    struct dirent *d;
    while ((d = readdir(dir))) {
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0 || is_temporary(d->d_name)) continue;
        int i = kit_index(d->d_name, library);
        snprintf(path, sizeof path, "%s/%s/%s", kit, sub, d->d_name);
        size_t size = 0;
        char *data = read_whole(path, &size);
        int whole =
            i >= 0 && (same(data, size, kit_content[i], kit_size[i]) || same(data, size, old_content[i], old_size[i]));
        if (!whole) {
            v->torn = 1;
            note(v, "torn %s/%s (%s)", sub, d->d_name, data ? "other content" : "not a readable file");
        }
        free(data);
    }
    closedir(dir);
}

// claimed: the state comes after the run claimed success, so every file
// of the kit must be whole under its final name (its source may remain).
static void check_kit(struct verdict *v, const char *mnt, int *installed, int claimed) {
    char kit[300], path[600];
    snprintf(kit, sizeof kit, "%s/kit", mnt);
    *installed = 1;
    int not_in_place = 0;
    for (int i = 0; i < kit_count; i++) {
        const char *sub = is_library(kit_names[i]) ? "LIB" : "INCLUDE";
        size_t source_size = 0, target_size = 0;
        snprintf(path, sizeof path, "%s/%s", kit, kit_names[i]);
        char *source = read_whole(path, &source_size);
        int source_exists = access(path, F_OK) == 0;
        snprintf(path, sizeof path, "%s/%s/%s", kit, sub, kit_names[i]);
        char *target = read_whole(path, &target_size);
        int source_whole = same(source, source_size, kit_content[i], kit_size[i]);
        int target_whole = same(target, target_size, kit_content[i], kit_size[i]);
        if (!source_whole && !target_whole) {
            v->lost = 1;
            note(v, "lost %s (%s, %s/%s %s)", kit_names[i],
                 source_exists ? "torn in the start directory" : "gone from the start directory", sub, kit_names[i],
                 target ? "other content" : "absent");
        }
        if (source_exists && !source_whole) {
            v->torn = 1;
            note(v, "torn source %s", kit_names[i]);
        }
        if (old_content[i] && !target_whole && !same(target, target_size, old_content[i], old_size[i])) {
            v->lost = 1;
            note(v, "%s/%s lost its old content before the new one was whole (%s)", sub, kit_names[i],
                 target ? "other content" : "absent");
        }
        if (source_exists || !target_whole) *installed = 0;
        if (claimed && !target_whole && not_in_place++ == 0)
            note(v, "claimed before durable: %s/%s %s", sub, kit_names[i],
                 !target                                                  ? "absent"
                 : same(target, target_size, old_content[i], old_size[i]) ? "still the old version"
                                                                          : "other content");
        free(source);
        free(target);
    }
    if (not_in_place > 1) note(v, "%d files not in place", not_in_place);
    v->early = not_in_place > 0;
    check_target(v, kit, "INCLUDE", 0);
    check_target(v, kit, "LIB", 1);
    // Nothing but the kit's own names and temporaries in the start directory.
    DIR *dir = opendir(kit);
    struct dirent *d;
    while (dir && (d = readdir(dir))) {
        const char *n = d->d_name;
        if (is_temporary(n) || strcmp(n, "INCLUDE") == 0 || strcmp(n, "LIB") == 0 || kit_index(n, 0) >= 0 ||
            kit_index(n, 1) >= 0)
            continue;
        v->torn = 1;
        note(v, "stray name %s in the start directory", n);
    }
    if (dir) closedir(dir);
    if (!dir) {
        v->lost = 1;
        note(v, "the start directory is gone");
    }
}

enum recovery { CLEAN, DAMAGED, NOT_RUN };

// What a recovery tool's exit code (-1: it did not run) says of the state.
// e2fsck's code is a set of bits: 1 and 2 repaired, 4 left unrepaired, and
// 8 and up its own failure (operational error, usage, cancelled, library).
// xfs_repair -n and btrfs check exit 1 on damage; any other code is theirs.
static enum recovery recovery_verdict(const char *tool, int rc) {
    if (rc < 0) return NOT_RUN;
    if (strcmp(tool, "e2fsck") == 0) return (rc & ~7) ? NOT_RUN : (rc & 4) ? DAMAGED : CLEAN;
    return rc == 0 ? CLEAN : rc == 1 ? DAMAGED : NOT_RUN;
}

// Runs a recovery tool on the state device; false when it could not run
// (the reason in v->why, v->not_run set).
static int recover_with(struct verdict *v, const char *const argv[]) {
    char why[200] = "";
    int rc = run(argv, 1, why, sizeof why);
    switch (recovery_verdict(argv[0], rc)) {
        case CLEAN: return 1;
        case DAMAGED:
            v->broken = 1;
            note(v, "%s finds it damaged (exit %d)", argv[0], rc);
            return 1;
        case NOT_RUN: break;
    }
    v->not_run = 1;
    if (!why[0]) snprintf(why, sizeof why, "%s: exit %d, its own failure", argv[0], rc);
    note(v, "%s", why);
    return 0;
}

// Recovers the state with the file system's own tools, then checks the kit.
static void check_state(struct verdict *v, const char *fs, const char *mnt, int *installed, int claimed) {
    const char *type = strncmp(fs, "ext4", 4) == 0 ? "ext4" : fs;
    if (strcmp(type, "ext4") == 0) {
        const char *fsck[] = {"e2fsck", "-fy", state_device, NULL};
        if (!recover_with(v, fsck) || v->broken) return;
    }
    unsigned long flags = strcmp(type, "ext4") == 0 ? MS_RDONLY : 0;
    if (mount(state_device, mnt, type, flags, NULL) != 0) {
        v->broken = 1;
        note(v, "mount failed: %s", strerror(errno));
        return;
    }
    check_kit(v, mnt, installed, claimed);
    if (umount(mnt) != 0) die("cannot unmount %s: %s", mnt, strerror(errno));
    const char *xfs[] = {"xfs_repair", "-n", state_device, NULL};
    const char *btrfs[] = {"btrfs", "check", state_device, NULL};
    const char *const *repair = strcmp(type, "xfs") == 0 ? xfs : strcmp(type, "btrfs") == 0 ? btrfs : NULL;
    if (repair) recover_with(v, repair);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int check(int argc, char **argv) {
    if (argc < 9)
        die("usage: check LOG BASE COW FS KITDIR MNT PROGRAM [--cap N] [--random N] [--seed N] [--stop N] [--epochs N] "
            "[--claimed 0|1] [--moving-base DEV]");
    const char *log = argv[2], *base = argv[3], *cow = argv[4], *fs = argv[5], *kitdir = argv[6], *mnt = argv[7],
               *program = argv[8];
    int cap = 12, randoms = 8, stop = 0, claimed = 0;
    const char *moving_base = NULL;
    uint64_t seed = 1;
    for (int i = 9; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--cap") == 0)
            cap = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--random") == 0)
            randoms = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--seed") == 0)
            seed = strtoull(argv[i + 1], NULL, 10);
        else if (strcmp(argv[i], "--stop") == 0)
            stop = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--epochs") == 0)
            epochs_wanted = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--claimed") == 0)
            claimed = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--moving-base") == 0)
            moving_base = argv[i + 1];
        else
            die("unknown option %s", argv[i]);
    }
    if (cap < 2) cap = 2;
    load_kit(kitdir);
    read_log(log);
    split_epochs();
    // Flushes the run asked for between the program's start and its exit.
    int flushes = 0, running = 0;
    for (int i = 0; i < entry_count; i++) {
        if (entries[i].flags & MARK) {
            if (strcmp(entries[i].mark, "exec") == 0) running = 1;
            if (strcmp(entries[i].mark, "exit") == 0) running = 0;
        } else if (running && (entries[i].flags & FLUSH)) {
            flushes++;
        }
    }
    // The run's output says it claimed success (--claimed 1): the log must
    // hold the mark of that moment, or the states after it would go
    // unchecked against the claim.
    claim_entry = find_mark("claimed");
    if (claimed && claim_entry < 0) {
        printf("KBERROR %s %s the run claimed success and the log has no mark of it\n", fs, program);
        fflush(stdout);
        exit(3);
    }
    enumerate_states(cap, randoms, seed);
    if (moving_base) {
        sort_states_by_epoch();
        make_snapshot("kbbase", base_device, base, moving_base, 0);
        base_epoch = 0;
    }
    int drawn_epochs = 0, claimed_states = 0;
    for (int e = 0; e < epoch_count; e++) drawn_epochs += drawn[e];
    int bad = 0, lost = 0, torn = 0, broken = 0, early = 0, caught = 0, shown = 0, checked = 0, final_installed = 0;
    double spent[4] = {0, 0, 0, 0};
    for (int s = 0; s < state_count; s++) {
        struct verdict v;
        memset(&v, 0, sizeof v);
        int installed = 0;
        double t0 = now();
        move_base(&states[s]);
        make_state_device(base, cow, s);
        double t1 = now();
        apply_state(&states[s]);
        double t2 = now();
        int claim = after_claim(&states[s]);
        claimed_states += claim;
        check_state(&v, fs, mnt, &installed, claim);
        if (v.not_run) recovery_failed(fs, program, s, v.why);
        double t3 = now();
        remove_state_device();
        spent[0] += t1 - t0, spent[1] += t2 - t1, spent[2] += t3 - t2, spent[3] += now() - t3;
        checked++;
        if (s == state_count - 1) final_installed = installed && !v.lost && !v.torn && !v.broken;
        if (!v.lost && !v.torn && !v.broken && !v.early) continue;
        bad++, lost += v.lost, torn += v.torn, broken += v.broken, early += v.early;
        // Only a lost or torn file, or one not in place after the run said
        // it was, shows that a sequence loses data; a state the file
        // system's own tools cannot repair says nothing of it.
        caught += v.lost || v.torn || v.early;
        if (shown++ < 3) {
            const struct state *st = &states[s];
            printf("KBBAD %s %s epoch %d of %d, %s", fs, program, st->epoch + 1, epoch_count, kind_names[st->kind]);
            if (st->kind != AFTER_FLUSH) printf(" %d of %d writes", st->detail, epochs[st->epoch].count);
            printf(", after %s: %s\n", call_before(st), v.why);
            fflush(stdout);
        }
        if (stop && caught >= stop) break;
    }
    printf(
        "KBRESULT %s %s states=%d of=%d bad=%d lost=%d torn=%d broken=%d early=%d flushes=%d writes=%d epochs=%d "
        "drawn=%d claim=%s after-claim=%d seed=%llu final=%s\n",
        fs, program, checked, state_count, bad, lost, torn, broken, early, flushes, write_count, epoch_count,
        drawn_epochs, claim_entry >= 0 ? "marked" : "none", claimed_states, (unsigned long long)seed,
        checked == state_count ? (final_installed ? "installed" : "not-installed") : "not-checked");
    printf("KBTIME %s %s device %.1f s, writes %.1f s, recovery and check %.1f s, removal %.1f s\n", fs, program,
           spent[0], spent[1], spent[2], spent[3]);
    fflush(stdout);
    return 0;
}

// The seed of one recording: the run's seed mixed with the file system, the
// program's label and the recording's number, so that each recording has a
// kit and a choice of states of its own and the run's seed replays them all.
static uint64_t derived_seed(uint64_t seed, const char *fs, const char *label) {
    uint64_t h = 1469598103934665603ULL;
    for (const char *p = fs; *p; p++) h = (h ^ (unsigned char)*p) * 1099511628211ULL;
    h = (h ^ ' ') * 1099511628211ULL;
    for (const char *p = label; *p; p++) h = (h ^ (unsigned char)*p) * 1099511628211ULL;
    uint64_t z = seed * 0x9e3779b97f4a7c15ULL + h;  // splitmix64's finaliser
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z >> 1 ? z >> 1 : 1;  // below 2^63 for any shell, never 0
}

#ifndef BLOCKSTATES_NO_MAIN
int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "seed") == 0) {
        printf("%llu\n", (unsigned long long)derived_seed(strtoull(argv[2], NULL, 10), argv[3], argv[4]));
        return 0;
    }
    if ((argc == 4 || (argc == 5 && strcmp(argv[4], "many") == 0)) && strcmp(argv[1], "kit") == 0)
        return make_kit(argv[2], strtoull(argv[3], NULL, 10), argc == 5);
    if (argc >= 2 && strcmp(argv[1], "check") == 0) return check(argc, argv);
    die("usage: blockstates seed SEED FS LABEL | blockstates kit DIR SEED [many] | blockstates check ...");
    return 2;
}
#endif
