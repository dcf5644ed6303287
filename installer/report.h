// The run's account for the user: the files that stayed behind and why,
// why the run stopped early, what else the user should hear of, and the one
// message that ends the run.
#ifndef KORIMBA_INSTALLER_REPORT_H
#define KORIMBA_INSTALLER_REPORT_H

// Why a file stayed, where the user can act on it; named behind the file.
extern const char kReadOnly[];
extern const char kNotOnDisk[];

// Why the run stops moving files after a flush failed: what the flush was
// to make durable may never reach the disk, and a file system that lost a
// write may lose the next one too, so nothing more is built on it.
extern const char kNotConfirmed[];

// Notes name as left in the start directory, with reason ("" for none).
void note_not_moved(const char* name, const char* reason);

// What the user hears of a target directory, behind its name: once a run
// for each text and directory.
extern const char kLinkNotFollowed[];
extern const char kNotCreated[];
extern const char kOthersTemporaries[];
// This one makes the run incomplete: files moved into the directory may
// no longer be under its name.
extern const char kMovedDuringRun[];
// Notes text about the target directory subdir (with its leading
// backslash), once.
void note_directory(const char* subdir, const char* text);

// Notes a temporary the run made but could not remove, given by its full
// path; the box names it below the start directory.
void note_leftover(const char* path);

// Ends the run for reason ("the start directory could not be searched"):
// nothing more is searched or moved. The first reason stays.
void stop_run(const char* reason);
bool run_stopped();
// Ends the run's moves for reason; the files still to come are only
// listed as left behind.
void stop_moving(const char* reason);
bool moves_stopped();

// The message that ends the run, and whether it is the success: only when
// nothing stayed behind and nothing stopped the run.
const char* final_report(bool* complete);

#endif
