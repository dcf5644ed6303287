// The run's account for the user (report.h). Every note goes through one
// text type that appends only what fits, so no note can overrun its buffer
// and a list that runs out of room ends in a count instead.
#include "installer/report.h"

#include "installer/installer.h"
#include "installer/text.h"

const char kReadOnly[] = " (read-only)";
const char kNotOnDisk[] = " (not confirmed on disk)";
const char kNotConfirmed[] = "the disk did not confirm a write";

namespace {

// The names of the files that stayed behind, separated by ", ". Once a
// name no longer fits, it and every later one are only counted.
Text<800> not_moved;
unsigned not_moved_count;
unsigned not_moved_uncounted;
bool read_only_noted;

// Notes besides the list; a note that no longer fits is left out whole.
Text<1280> notes;
// The last note, so that one said again for the same directory, on a
// later file, is said once.
const char* last_subdir;
const char* last_text;
bool misplaced;

// The temporaries left behind: the first by its name, and how many.
char first_leftover[512];
unsigned leftovers;

const char* stop_reason;
bool searches_stopped;

// The message itself. It holds the longest form: the list and the notes at
// their fullest, the largest counts and every fixed sentence.
Text<3072> message;

// " and N more", when there are more.
void append_more(unsigned more) {
    if (more == 0) return;
    char digits[11];
    write_number(digits, more);
    append(&message, " and ");
    append(&message, digits);
    append(&message, " more");
}

void append_notes() {
    if (leftovers != 0) {
        append(&message, " Temporary files were left behind: ");
        append(&message, first_leftover);
        append_more(leftovers - 1);
        append(&message, ".");
    }
    append(&message, notes.chars);
}

}  // namespace

void note_not_moved(const char* name, const char* reason) {
    ++not_moved_count;
    if (reason == kReadOnly) read_only_noted = true;
    if (not_moved_uncounted != 0 || !append_all(&not_moved, not_moved.length != 0 ? ", " : "", name, reason))
        ++not_moved_uncounted;
}

const char kLinkNotFollowed[] = " is another user's link, which is not followed.";
const char kNotCreated[] = " could not be created.";
const char kOthersTemporaries[] =
    " holds temporary files of other runs (.korimba.*.tmp): delete them while no installer runs there.";
const char kMovedDuringRun[] =
    " was moved or replaced during the run: the files moved into it went with it, and so may a temporary file (.korimba.*.tmp) of this run.";

void note_directory(const char* subdir, const char* text) {
    if (subdir == last_subdir && text == last_text) return;
    last_subdir = subdir;
    last_text = text;
    if (text == kMovedDuringRun) misplaced = true;
    append_all(&notes, " ", subdir + 1, text);
}

void note_leftover(const char* path) {
    if (leftovers++ == 0) copy_text(first_leftover, path + text_length(start_directory) + 1);
}

void stop_moving(const char* reason) {
    if (stop_reason == nullptr) stop_reason = reason;
}

bool moves_stopped() { return stop_reason != nullptr; }

void stop_run(const char* reason) {
    stop_moving(reason);
    searches_stopped = true;
}

bool run_stopped() { return searches_stopped; }

const char* final_report(bool* complete) {
    *complete = stop_reason == nullptr && not_moved_count == 0 && !misplaced;
    if (*complete) {
        append(&message, "Korimba successfully installed!");
        append_notes();
        return message.chars;
    }
    append(&message, "Korimba was not completely installed");
    if (stop_reason != nullptr) {
        append(&message, ": ");
        append(&message, stop_reason);
    }
    append(&message, ".");
    if (not_moved_count != 0) {
        append(&message, " These files could not be moved and are still in the start directory: ");
        append(&message, not_moved.chars);
        append_more(not_moved_uncounted);
        append(&message, ".");
        // A read-only source was installed; only its delete was refused.
        if (read_only_noted) append(&message, " Clear the read-only attribute and run the installer again.");
    }
    append_notes();
    return message.chars;
}
