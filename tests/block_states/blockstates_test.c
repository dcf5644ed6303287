// The block check's own logic, without a guest: the crash states it draws
// from small hand-written logs (around a FUA write, around the claim of
// success, from some epochs of a long run), the kit checked against a
// claim of success, the big kit, and what it makes of a recovery tool that
// could not run. fork and waitpid are routed through wrappers that can be
// told to fail.
//   blockstates_test      (exits 0 when every case holds)
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int fail_fork, fail_waitpid;
static pid_t test_fork(void);
static pid_t test_waitpid(pid_t pid, int *status, int options);
#define fork test_fork
#define waitpid test_waitpid
#define BLOCKSTATES_NO_MAIN
#include "blockstates.c"
#undef fork
#undef waitpid

static pid_t test_fork(void) {
    if (fail_fork) {
        errno = EAGAIN;
        return -1;
    }
    return fork();
}

static pid_t test_waitpid(pid_t pid, int *status, int options) {
    if (fail_waitpid) {
        waitpid(pid, status, options);  // reaped here, lost to the caller
        errno = ECHILD;
        return -1;
    }
    return waitpid(pid, status, options);
}

static int failures;
#define EXPECT(condition, ...)                            \
    do {                                                  \
        if (!(condition)) {                               \
            printf("FAILED %s:%d: ", __FILE__, __LINE__); \
            printf(__VA_ARGS__);                          \
            printf("\n");                                 \
            failures++;                                   \
        }                                                 \
    } while (0)

static char scratch[] = "/tmp/blockstates_test.XXXXXX";

// ------------------------------------------------------------ a small log

struct logged {
    uint64_t sector, count, flags;
    const char *mark;
};

static void write_log(const char *path, const struct logged *list, int n) {
    FILE *f = fopen(path, "wb");
    char sector[512];
    memset(sector, 0, sizeof sector);
    struct log_super super = {0x6a736677736872ULL, 1, (uint64_t)n, 512};
    memcpy(sector, &super, sizeof super);
    fwrite(sector, 1, sizeof sector, f);
    for (int i = 0; i < n; i++) {
        memset(sector, 0, sizeof sector);
        size_t mark = list[i].mark ? strlen(list[i].mark) : 0;
        struct log_entry raw = {list[i].sector, list[i].count, list[i].flags, mark};
        memcpy(sector, &raw, sizeof raw);
        if (mark) memcpy(sector + sizeof raw, list[i].mark, mark);
        fwrite(sector, 1, sizeof sector, f);
        memset(sector, 'a' + i, sizeof sector);
        for (uint64_t s = 0; s < list[i].count && !(list[i].flags & (MARK | DISCARD)); s++)
            fwrite(sector, 1, sizeof sector, f);
    }
    fclose(f);
}

// Reads a hand-written log afresh, forgetting the one before.
static void load_log(const char *name, const struct logged *list, int n) {
    char path[600];
    snprintf(path, sizeof path, "%s/%s", scratch, name);
    write_log(path, list, n);
    if (log_fd > 0) close(log_fd);
    entry_count = write_count = epoch_count = state_count = 0;
    epochs_wanted = 0;
    read_log(path);
    split_epochs();
    claim_entry = find_mark("claimed");
}

// Whether the state has the logged entry's write on disk.
static int applied(const struct state *s, int entry) {
    for (int e = 0; e < epoch_count; e++)
        for (int i = 0; i < epochs[e].count; i++)
            if (writes[epochs[e].first + i] == entry) return e < s->epoch || (e == s->epoch && s->chosen[i]);
    return 0;
}

// A write with FUA is on disk once it completes, and nothing more: the
// writes before it stay unflushed until the next flush.
static void fua_write_flushes_only_itself(void) {
    enum { A = 1, B = 2, C = 3, D = 5 };  // entries of the log below
    const struct logged log[] = {
        {0, 0, MARK, "exec"}, {0, 1, 0, NULL},     {8, 1, FUA, NULL},
        {16, 1, 0, NULL},     {0, 0, FLUSH, NULL}, {24, 1, 0, NULL},
    };
    load_log("fua.log", log, sizeof log / sizeof log[0]);
    enumerate_states(12, 8, 7);
    int later_without_earlier = 0;
    for (int s = 0; s < state_count; s++) {
        const struct state *st = &states[s];
        if (applied(st, C) && !applied(st, A)) later_without_earlier = 1;
        // Completed after the FUA write: a state with it has the FUA write.
        EXPECT(!applied(st, C) || applied(st, B), "state %d keeps a write logged after the FUA write, not that", s);
        // The flush forces all three.
        EXPECT(!applied(st, D) || (applied(st, A) && applied(st, B) && applied(st, C)),
               "state %d keeps a write after the flush but not all before it", s);
    }
    EXPECT(later_without_earlier,
           "no state has a write logged after the FUA write without the unflushed write before it (%d states)",
           state_count);
}

// A state is held to the claim of success when it reaches past its mark:
// it has a write logged after the mark, or its epoch starts at a flush
// logged after it. The prefix that ends at the first write after the mark
// is drawn even where the epoch's evenly spread prefixes skip it.
static void states_after_the_claim(void) {
    enum { E = 7, F = 8, G = 9 };  // the writes of the second epoch logged after the mark
    const struct logged log[] = {
        {0, 0, MARK, "exec"}, {0, 1, 0, NULL},  {0, 0, FLUSH, NULL},     {8, 1, 0, NULL},
        {16, 1, 0, NULL},     {24, 1, 0, NULL}, {0, 0, MARK, "claimed"}, {32, 1, 0, NULL},
        {40, 1, 0, NULL},     {48, 1, 0, NULL}, {0, 0, FLUSH, NULL},     {56, 1, 0, NULL},
    };
    load_log("claim.log", log, sizeof log / sizeof log[0]);
    EXPECT(claim_entry == 6 && epoch_count == 3, "claim at %d, %d epochs", claim_entry, epoch_count);
    // Two prefixes an epoch (of 1 and 5 writes of the second): the one of 4
    // comes only from the claim.
    enumerate_states(2, 0, 7);
    int first_after = 0, held = 0;
    for (int s = 0; s < state_count; s++) {
        const struct state *st = &states[s];
        int want = applied(st, E) || applied(st, F) || applied(st, G) || st->epoch == 2;
        EXPECT(after_claim(st) == want, "state %d (epoch %d, %s %d): after the claim %d, want %d", s, st->epoch,
               kind_names[st->kind], st->detail, after_claim(st), want);
        held += after_claim(st);
        if (st->epoch == 1 && st->kind == PREFIX && st->detail == 4) first_after = 1;
    }
    EXPECT(first_after, "no prefix ends at the first write after the claim (%d states)", state_count);
    EXPECT(held > 0 && held < state_count, "%d of %d states held to the claim", held, state_count);
    // Without the mark no state is held to a claim.
    claim_entry = -1;
    for (int s = 0; s < state_count; s++) EXPECT(!after_claim(&states[s]), "state %d held to no claim", s);
}

// A long run: states from the number of epochs asked for (or more, when
// those always drawn are more), always the first, the last two and those
// around the claim and the exit; from every epoch when none is asked for.
static void states_from_some_epochs(void) {
    enum { EPOCHS = 60, CLAIM_AT = 30, EXIT_AT = 50 };
    struct logged log[3 * EPOCHS + 2];
    int n = 0;
    for (int e = 0; e < EPOCHS; e++) {
        if (e == CLAIM_AT) log[n++] = (struct logged){0, 0, MARK, "claimed"};
        if (e == EXIT_AT) log[n++] = (struct logged){0, 0, MARK, "exit"};
        log[n++] = (struct logged){(uint64_t)e * 8, 1, 0, NULL};
        log[n++] = (struct logged){(uint64_t)e * 8 + 1, 1, 0, NULL};
        log[n++] = (struct logged){0, 0, FLUSH, NULL};
    }
    static const struct {
        int wanted, want_drawn;
    } cases[] = {
        {20, 20},
        {4, 9},  // those always drawn, more than asked for: 3 at the ends, 3 each around the claim and the exit
        {0, EPOCHS + 1},
        {200, EPOCHS + 1},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        load_log("epochs.log", log, n);
        epochs_wanted = cases[c].wanted;
        enumerate_states(12, 8, 3);
        int count = 0, outside = 0;
        for (int e = 0; e < epoch_count; e++) count += drawn[e];
        for (int s = 0; s < state_count; s++) outside += !drawn[states[s].epoch];
        EXPECT(count == cases[c].want_drawn, "%d epochs wanted: %d of %d drawn, want %d", cases[c].wanted, count,
               epoch_count, cases[c].want_drawn);
        EXPECT(outside == 0, "%d epochs wanted: %d states from epochs not drawn", cases[c].wanted, outside);
        const int always[] = {0, epoch_count - 1, epoch_count - 2, CLAIM_AT - 1, CLAIM_AT, CLAIM_AT + 1, EXIT_AT};
        for (size_t a = 0; a < sizeof always / sizeof always[0]; a++)
            EXPECT(drawn[always[a]], "%d epochs wanted: epoch %d not drawn", cases[c].wanted, always[a]);
        // From the claim on towards the end of the log, half of those asked for.
        for (int e = CLAIM_AT; e < CLAIM_AT + cases[c].wanted / 2 && e < epoch_count; e++)
            EXPECT(drawn[e], "%d epochs wanted: epoch %d after the claim not drawn", cases[c].wanted, e);
    }
}

static void copy_whole(const char *from, const char *to) {
    size_t size = 0;
    char *data = read_whole(from, &size);
    int fd = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!data || fd < 0 || write(fd, data, size) != (ssize_t)size || close(fd) != 0) die("cannot copy %s", from);
    free(data);
}

// With a moving base, each state (in the order of the epochs) is the image
// the full replay of its writes makes: the base moved on to its epoch, then
// its epoch's writes. The devices are files here, a snapshot their copy.
static void moving_base_makes_the_same_states(void) {
    enum { EPOCHS = 40 };
    struct logged log[3 * EPOCHS];
    int n = 0;
    for (int e = 0; e < EPOCHS; e++) {
        log[n++] = (struct logged){(uint64_t)(e % 7) * 2, 2, 0, NULL};  // the same sectors written again and again
        log[n++] = (struct logged){(uint64_t)(e % 5) * 3 + 1, 1, 0, NULL};
        log[n++] = (struct logged){0, 0, FLUSH, NULL};
    }
    load_log("moving.log", log, n);
    epochs_wanted = 12;
    enumerate_states(12, 8, 5);
    sort_states_by_epoch();
    char base[400], moving[400], state[400];
    snprintf(base, sizeof base, "%s/base.img", scratch);
    snprintf(moving, sizeof moving, "%s/moving.img", scratch);
    snprintf(state, sizeof state, "%s/state.img", scratch);
    FILE *f = fopen(base, "w");
    for (int i = 0; i < 32 * 512; i++) fputc('.', f);
    fclose(f);
    copy_whole(base, moving);
    base_device = moving, state_device = state, base_epoch = 0;
    int differ = 0, unsorted = 0;
    for (int s = 0; s < state_count; s++) {
        unsorted += s > 0 && states[s].epoch < states[s - 1].epoch;
        move_base(&states[s]);
        copy_whole(moving, state);
        apply_state(&states[s]);
        size_t moved_size = 0, full_size = 0;
        char *moved = read_whole(state, &moved_size);
        int kept = base_epoch;
        base_epoch = -1;
        copy_whole(base, state);
        apply_state(&states[s]);
        char *full = read_whole(state, &full_size);
        base_epoch = kept;
        differ += !same(moved, moved_size, full, full_size);
        free(moved), free(full);
    }
    base_epoch = -1;
    EXPECT(state_count > 20 && unsorted == 0 && differ == 0, "%d states, %d out of order, %d differ from a full replay",
           state_count, unsorted, differ);
}

// ------------------------------------------------------------ the kit

static void put_file(const char *dir, const char *name, const char *content) {
    char path[1000];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE *f = fopen(path, "w");
    fputs(content, f);
    fclose(f);
}

// After the claim of success every file of the kit is whole under its
// final name, its source left or not; before it the same state is fine.
static void kit_out_of_place_after_the_claim(void) {
    char kit[300], command[700], start[400], include[420], lib[420];
    snprintf(kit, sizeof kit, "%s/claimkit", scratch);
    mkdir(kit, 0755);
    snprintf(command, sizeof command, "%s/old", kit);
    mkdir(command, 0755);
    put_file(kit, "a.h", "new a"), put_file(kit, "b.h", "new b"), put_file(kit, "z.lib", "new z");
    put_file(command, "b.h", "old b");
    load_kit(kit);
    EXPECT(kit_count == 3, "%d files in the hand-made kit", kit_count);
    // Where each of a.h, b.h and z.lib is: S its source only, T its target
    // only, B both, O the old version at its target and the source.
    static const struct {
        const char *what, *where;
        int claimed, early;
    } cases[] = {
        {"all in place, sources gone", "TTT", 1, 0},          {"all in place, sources left", "BBB", 1, 0},
        {"a header only at its source", "STT", 1, 1},         {"the same before the claim", "STT", 0, 0},
        {"the old version still at its target", "TOT", 1, 1}, {"the library only at its source", "TTS", 1, 1},
    };
    const char *names[] = {"a.h", "b.h", "z.lib"}, *news[] = {"new a", "new b", "new z"};
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        snprintf(command, sizeof command, "rm -rf '%s/mnt'", scratch);
        if (system(command) != 0) die("cannot clear %s/mnt", scratch);
        snprintf(start, sizeof start, "%s/mnt", scratch);
        mkdir(start, 0755);
        snprintf(start, sizeof start, "%s/mnt/kit", scratch);
        snprintf(include, sizeof include, "%s/INCLUDE", start);
        snprintf(lib, sizeof lib, "%s/LIB", start);
        mkdir(start, 0755), mkdir(include, 0755), mkdir(lib, 0755);
        for (int i = 0; i < 3; i++) {
            char where = cases[c].where[i];
            const char *target = i == 2 ? lib : include;
            if (where != 'T') put_file(start, names[i], news[i]);
            if (where == 'T' || where == 'B') put_file(target, names[i], news[i]);
            if (where == 'O') put_file(target, names[i], "old b");
        }
        struct verdict v;
        memset(&v, 0, sizeof v);
        int installed = 0;
        snprintf(start, sizeof start, "%s/mnt", scratch);
        check_kit(&v, start, &installed, cases[c].claimed);
        EXPECT(v.early == cases[c].early && !v.lost && !v.torn, "%s: early %d lost %d torn %d, want early %d (%s)",
               cases[c].what, v.early, v.lost, v.torn, cases[c].early, v.why);
    }
}

// The big kit: 200 headers of 32 to 2,048 bytes and the library, read back
// from its directory with the library told from the headers.
static void big_kit(void) {
    char dir[300];
    snprintf(dir, sizeof dir, "%s/many", scratch);
    make_kit(dir, 77, 1);
    load_kit(dir);
    int headers = 0, out_of_range = 0;
    for (int i = 0; i < kit_count; i++) {
        if (is_library(kit_names[i])) continue;
        headers++;
        out_of_range += kit_size[i] < 32 || kit_size[i] > 2048;
    }
    EXPECT(kit_count == 201 && headers == 200, "%d files, %d headers", kit_count, headers);
    EXPECT(out_of_range == 0, "%d headers outside 32 to 2,048 bytes", out_of_range);
    EXPECT(kit_index("k150.h", 0) >= 0 && kit_index("korimba.lib", 1) >= 0 && kit_index("korimba.lib", 0) < 0,
           "kit names not found as header and library");
}

// ------------------------------------------------------------ recovery tools

static char tools[700];

static void fake_tool(const char *name, const char *body) {
    char path[800];
    snprintf(path, sizeof path, "%s/%s", tools, name);
    FILE *f = fopen(path, "w");
    fprintf(f, "#!/bin/sh\n%s\n", body);
    fclose(f);
    chmod(path, 0755);
}

// A recovery tool that did not run (missing, killed, failing on its own,
// or lost to a failed fork or waitpid) stops the check; it never reads as a
// clean state, nor as a damaged one (which a control would count as caught).
static void recovery_that_did_not_run_is_neither_clean_nor_damaged(void) {
    static const struct {
        const char *what, *body;  // body NULL: no e2fsck on the PATH
        int fork_fails, waitpid_fails, damaged;
    } cases[] = {
        {"missing e2fsck", NULL, 0, 0, 0},
        {"e2fsck killed by a signal", "kill -SEGV $$", 0, 0, 0},
        {"e2fsck's operational error", "exit 8", 0, 0, 0},
        {"e2fsck cancelled", "exit 32", 0, 0, 0},
        {"fork fails", "exit 0", 1, 0, 0},
        {"waitpid fails", "exit 0", 0, 1, 0},
        {"e2fsck leaves damage (positive control)", "exit 4", 0, 0, 1},
    };
    char *path_before = strdup(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        char path[800];
        snprintf(path, sizeof path, "%s/e2fsck", tools);
        unlink(path);
        if (cases[c].body) fake_tool("e2fsck", cases[c].body);
        setenv("PATH", tools, 1);
        fail_fork = cases[c].fork_fails, fail_waitpid = cases[c].waitpid_fails;
        struct verdict v;
        memset(&v, 0, sizeof v);
        int installed = 0;
        check_state(&v, "ext4-nojournal", scratch, &installed, 0);
        fail_fork = fail_waitpid = 0;
        if (cases[c].damaged) {
            EXPECT(v.broken && !v.not_run && !v.lost && !v.torn, "%s: want damaged, got broken %d not_run %d (%s)",
                   cases[c].what, v.broken, v.not_run, v.why);
        } else {
            EXPECT(v.not_run && !v.broken && !v.lost && !v.torn,
                   "%s: want could not run, got broken %d not_run %d lost %d torn %d (%s)", cases[c].what, v.broken,
                   v.not_run, v.lost, v.torn, v.why);
        }
    }
    setenv("PATH", path_before, 1);
    free(path_before);
}

// Each tool's exit codes, as the check reads them.
static void recovery_exit_codes(void) {
    static const struct {
        const char *tool;
        int rc;
        enum recovery want;
    } cases[] = {
        {"e2fsck", 0, CLEAN},        {"e2fsck", 1, CLEAN},     {"e2fsck", 2, CLEAN},       {"e2fsck", 4, DAMAGED},
        {"e2fsck", 8, NOT_RUN},      {"e2fsck", 12, NOT_RUN},  {"e2fsck", 16, NOT_RUN},    {"e2fsck", 128, NOT_RUN},
        {"e2fsck", -1, NOT_RUN},     {"xfs_repair", 0, CLEAN}, {"xfs_repair", 1, DAMAGED}, {"xfs_repair", 2, NOT_RUN},
        {"xfs_repair", -1, NOT_RUN}, {"btrfs", 0, CLEAN},      {"btrfs", 1, DAMAGED},      {"btrfs", 127, NOT_RUN},
        {"btrfs", -1, NOT_RUN},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++)
        EXPECT(recovery_verdict(cases[c].tool, cases[c].rc) == cases[c].want, "%s exit %d: got %d, want %d",
               cases[c].tool, cases[c].rc, recovery_verdict(cases[c].tool, cases[c].rc), cases[c].want);
}

// Each recording's seed is fixed by the run's seed, and differs from the
// other recordings' and file systems'.
static void recordings_have_seeds_of_their_own(void) {
    uint64_t a = derived_seed(5, "ext4-nojournal", "installer.1");
    EXPECT(a == derived_seed(5, "ext4-nojournal", "installer.1"), "the same seed differs");
    EXPECT(a != derived_seed(5, "ext4-nojournal", "installer.2"), "two recordings share a seed");
    EXPECT(a != derived_seed(5, "ext4", "installer.1"), "two file systems share a seed");
    EXPECT(a != derived_seed(6, "ext4-nojournal", "installer.1"), "two runs share a seed");
}

int main(void) {
    if (!mkdtemp(scratch)) die("cannot make a scratch directory");
    snprintf(tools, sizeof tools, "%s/tools", scratch);
    mkdir(tools, 0755);
    fua_write_flushes_only_itself();
    states_after_the_claim();
    states_from_some_epochs();
    moving_base_makes_the_same_states();
    kit_out_of_place_after_the_claim();
    big_kit();
    recovery_that_did_not_run_is_neither_clean_nor_damaged();
    recovery_exit_codes();
    recordings_have_seeds_of_their_own();
    char command[800];
    snprintf(command, sizeof command, "rm -rf '%s'", scratch);
    if (system(command) != 0) printf("cannot remove %s\n", scratch);
    printf("%s\n", failures ? "blockstates_test: FAILED" : "blockstates_test: all cases hold");
    return failures ? 1 : 0;
}
