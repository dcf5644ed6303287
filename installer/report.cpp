// The run's account for the user (report.h). Every note goes through one
// text type that appends only what fits, so no note can overrun its buffer
// and a list that runs out of room ends in a count instead.
#include "installer/report.h"

#include "installer/text.h"

const char kReadOnly[] = " (read-only)";
const char kNotOnDisk[] = " (not confirmed on disk)";

namespace {

// The names of the files that stayed behind, separated by ", ". Once a
// name no longer fits, it and every later one are only counted.
Text<800> not_moved;
unsigned not_moved_count;
unsigned not_moved_uncounted;
bool read_only_noted;

// Notes besides the list; a note that no longer fits is left out whole.
Text<1280> notes;
const char* link_noted_for;

// The temporaries left behind: the first by its name, and how many.
char first_leftover[512];
unsigned leftovers;

const char* stop_reason;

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
    const char* separator = not_moved.length != 0 ? ", " : "";
    if (not_moved_uncounted == 0 &&
        fits(&not_moved, text_length(separator) + text_length(name) + text_length(reason))) {
        append(&not_moved, separator);
        append(&not_moved, name);
        append(&not_moved, reason);
    } else {
        ++not_moved_uncounted;
    }
}

void note_link_not_followed(const char* subdir) {
    if (link_noted_for == subdir) return;
    link_noted_for = subdir;
    const char* const name = subdir + 1;
    const char tail[] = " is another user's link, which is not followed.";
    if (!fits(&notes, 1 + text_length(name) + sizeof tail - 1)) return;
    append(&notes, " ");
    append(&notes, name);
    append(&notes, tail);
}

void note_leftover(const char* path_below_start) {
    if (leftovers++ == 0) copy_text(first_leftover, path_below_start);
}

void stop_run(const char* reason) {
    if (stop_reason == nullptr) stop_reason = reason;
}

bool run_stopped() { return stop_reason != nullptr; }

const char* final_report(bool* complete) {
    *complete = stop_reason == nullptr && not_moved_count == 0;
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
