// The block check's own logic, without a guest: the crash states it draws
// from a small hand-written log, and what it makes of a recovery tool that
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
    char path[600];
    snprintf(path, sizeof path, "%s/fua.log", scratch);
    write_log(path, log, sizeof log / sizeof log[0]);
    read_log(path);
    split_epochs();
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
        check_state(&v, "ext4-nojournal", scratch, &installed);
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
    recovery_that_did_not_run_is_neither_clean_nor_damaged();
    recovery_exit_codes();
    recordings_have_seeds_of_their_own();
    char command[800];
    snprintf(command, sizeof command, "rm -rf '%s'", scratch);
    if (system(command) != 0) printf("cannot remove %s\n", scratch);
    printf("%s\n", failures ? "blockstates_test: FAILED" : "blockstates_test: all cases hold");
    return failures ? 1 : 0;
}
