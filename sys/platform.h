// The platform layer: the few things that differ between Windows and POSIX
// systems. Everything else in the tool is the same source on every platform.
// POSIX half: platform_posix.cpp; Windows half: platform_windows.cpp (each
// file compiles to nothing on the other platform).
//
// Paths are UTF-8 throughout the tool. The Windows half takes the command line
// as UTF-16 and hands it on as UTF-8, and turns every path back into UTF-16
// for the wide file API, so any name Windows can hold is opened as itself,
// whatever the system code page (no best-fit look-alike, no '?').
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The arguments as UTF-8. POSIX: argv as given. Windows: the wide command
// line; every argument holding '*' or '?' is replaced by the names that match
// it in its folder (the folder part kept as typed), sorted without regard to
// case; one that matches nothing stays as typed. The arrays live as long as
// the process.
void platform_args(int* argc, char*** argv);

// True for the characters that end a directory name: '/' everywhere, and on
// Windows also '\\' and ':'.
[[nodiscard]] bool platform_is_separator(char c);

// The length of `path` the way the platform counts it against its limits:
// bytes on POSIX, UTF-16 code units on Windows (-1 there for a path that is
// not UTF-8).
[[nodiscard]] int64_t platform_path_length(const char* path);

// What tells one file from another, and one version of a file from the next:
// the volume and the file's number on it (POSIX: st_dev and st_ino; Windows:
// the volume serial number and the file ID), its size and its last
// modification time. Two names lead to the same file exactly when their
// device and file agree, whatever their spelling (relative or absolute, "..",
// case on Windows, links followed).
struct PlatformFileStamp {
  uint64_t device;
  uint64_t file;
  uint64_t size;
  int64_t modified_ns;  // since the system's epoch, in its own resolution
  bool regular;         // a plain file: no folder, FIFO, device or socket
};

// The stamp of whatever stands at `path`, links followed. False when nothing
// can be found there (or it cannot be asked).
[[nodiscard]] bool platform_stamp_path(const char* path, PlatformFileStamp* out);
// The stamp of an open file.
[[nodiscard]] bool platform_stamp_open(FILE* file, PlatformFileStamp* out);

// True when both stamps name the same file (its content may differ).
[[nodiscard]] inline bool platform_same_file(const PlatformFileStamp& a,
                                             const PlatformFileStamp& b) {
  return a.device == b.device && a.file == b.file;
}
// True when both stamps name the same file, unchanged in size and time.
[[nodiscard]] inline bool platform_same_version(const PlatformFileStamp& a,
                                                const PlatformFileStamp& b) {
  return platform_same_file(a, b) && a.size == b.size && a.modified_ns == b.modified_ns;
}

// Where a name stands, whatever stands there: the folder that holds the
// path's last part (its volume and number, as in a stamp) and a 64-bit hash
// of that last part (on Windows, where names differ by more than letter
// case, with the ASCII letters folded to one case). Two spellings of one
// entry of one folder (relative or absolute, through "..", through a link to
// the folder) give the same key, whether a file stands at the name or not;
// a link at the last part is not followed, and two names may share a hash,
// so a key is a hint to look again, never a proof. False when the folder
// cannot be stamped.
struct PlatformNameKey {
  uint64_t device;
  uint64_t folder;
  uint64_t name;
};
[[nodiscard]] bool platform_name_key(const char* path, PlatformNameKey* out);
[[nodiscard]] inline bool platform_same_name(const PlatformNameKey& a, const PlatformNameKey& b) {
  return a.device == b.device && a.folder == b.folder && a.name == b.name;
}

// Opens an existing plain file for binary reading; nullptr when it cannot be
// opened or is no plain file (a folder, FIFO, device or socket is refused at
// once: opening never waits for a writer).
[[nodiscard]] FILE* platform_open_read(const char* path);
// Creates or truncates a file for binary writing; nullptr when it cannot.
[[nodiscard]] FILE* platform_open_write(const char* path);

// Creates the temporary file for saving `target`: in the target's folder
// (so that the final rename stays on one volume), under a fresh random name,
// in one step that fails when anything at all stands at the name (a link
// included, which is never followed; a clash draws a new name), readable and
// writable by its owner only. Its path goes into out (capacity cap). Until
// platform_replace_file or platform_temp_remove, a SIGINT, SIGTERM or SIGHUP
// (Windows: Ctrl+C, Ctrl+Break, the console closing) removes it before the
// process ends. From the first call on, a file-size limit (SIGXFSZ, where
// still at its default) fails the write that crosses it instead of ending
// the process. nullptr when no such file could be made.
[[nodiscard]] FILE* platform_temp_create(const char* target, char* out, size_t cap);

// Gives the open temporary file what the target will have: an existing
// target's owner and group, where the runner may give them (POSIX: fchown;
// refused for an ordinary user who is not the owner, and then the runner's),
// and its permission bits less set-user-ID, set-group-ID and sticky (and,
// when the group could not be kept, the group's bits no more than the old
// mode gave to others); else
// those of a new file (0666 less the umask). Links at the target are
// followed: the bits are those of the file it names. A file system that
// refuses the change (FAT) is no failure. On Windows nothing to do. 0, or -1
// when `temp` is no open file.
[[nodiscard]] int32_t platform_temp_settle(FILE* temp, const char* target);

// Sends what is buffered for the open temporary file to the system and waits
// until the system has it on stable storage (fsync; Windows:
// FlushFileBuffers), so that a power cut after the rename leaves the old
// picture or the new one, never an empty file. Asks the fault seam
// (FAULT_SYNC). 0, or -1.
[[nodiscard]] int32_t platform_temp_sync(FILE* temp);

// For a temporary file that will be synced: sends what is buffered to the
// system and asks it to begin writing the file's pages to the disk, without
// waiting (Linux: sync_file_range, SYNC_FILE_RANGE_WRITE), so that the sync
// at the end waits for less. Elsewhere only the buffer is sent. Asks the
// fault seam (FAULT_FLUSH). 0, or -1 when what was buffered could not be
// written (as a failed write).
[[nodiscard]] int32_t platform_temp_write_behind(FILE* temp);

enum PlatformReplace : int32_t {
  PLATFORM_REPLACED = 0,
  PLATFORM_REPLACE_FAILED = -1,
  // `expected` was given and the file at the target is not that version.
  PLATFORM_REPLACE_CHANGED = -2,
  // As CHANGED, but the names could not be swapped back: the file found at
  // the target now stands at tmp (to be named, never removed), the
  // conversion at the target.
  PLATFORM_REPLACE_STRANDED = -3,
};

// Renames `tmp` over `target`, replacing an existing target in one step.
// With `expected`, only that version of a file is replaced: POSIX swaps the
// two names in one step (renameat2 RENAME_EXCHANGE), looks at what it took
// from the target, and swaps back if that is not the expected version, so
// that nothing saved at the target in the meantime is lost; where the file
// system cannot swap, and on Windows, the target is looked at just before
// the rename. `durable`: the folder's entry is flushed too once it changed
// (POSIX: fsync of the folder; Windows: the move is written through). Unless
// PLATFORM_REPLACED or PLATFORM_REPLACE_STRANDED, tmp is left for the caller
// to remove.
[[nodiscard]] PlatformReplace platform_replace_file(const char* tmp, const char* target,
                                                    const PlatformFileStamp* expected,
                                                    bool durable);

// Renames `tmp` to `target` only while nothing stands at `target`, in one
// step (POSIX: renameat2 RENAME_NOREPLACE, where the file system cannot, a
// look just before the rename; Windows: a move that replaces nothing):
// PLATFORM_REPLACE_CHANGED when something does. `durable` as above; unless
// PLATFORM_REPLACED, tmp is left for the caller to remove.
[[nodiscard]] PlatformReplace platform_place_file(const char* tmp, const char* target,
                                                  bool durable);

// Removes the temporary file (after a failed save); its clean-up on a signal
// ends as well. False when the file is still there afterwards (a folder that
// lets files be created but not removed: the caller names it). Asks the fault
// seam (FAULT_REMOVE), which leaves the file in place.
[[nodiscard]] bool platform_temp_remove(const char* tmp);

// Waits for a key. main calls it after the usage text (a start without a
// file, as a double click gives), whose exit status is its result, and after
// a run only when run_waits_at_end says so (tool/run.h: a console window of
// the tool's own that shows the lines, and a file failed), which happens on
// Windows alone, since console_is_own is never true elsewhere. On Windows
// the shell's "pause" (its result is returned), the keys typed before it
// into a window of the tool's own dropped first (console_drop_typed_keys);
// elsewhere the prompt "Press any key to continue . . ." and one key (one
// byte, or end of input, when stdin is no terminal), and 0.
int32_t platform_pause();
