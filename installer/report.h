// The run's account for the user: the files that stayed behind and why,
// why the run stopped early, what else the user should hear of, and the one
// message that ends the run.
#ifndef KORIMBA_INSTALLER_REPORT_H
#define KORIMBA_INSTALLER_REPORT_H

// Why a file stayed, where the user can act on it; named behind the file.
extern const char kReadOnly[];
extern const char kNotOnDisk[];

// Notes name as left in the start directory, with reason ("" for none).
void note_not_moved(const char* name, const char* reason);

// Notes that the target directory subdir (with its leading backslash) is
// another user's link; once a directory.
void note_link_not_followed(const char* subdir);

// Notes a temporary the run made, or may have made, but could not remove,
// by its path below the start directory.
void note_leftover(const char* path_below_start);

// Ends the run's moves for reason ("the start directory could not be
// searched"); the first reason stays.
void stop_run(const char* reason);
bool run_stopped();

// The message that ends the run, and whether it is the success: only when
// nothing stayed behind and nothing stopped the run.
const char* final_report(bool* complete);

#endif
