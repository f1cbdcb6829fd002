// Writing a file whole or not at all.
//
// An OutputFile writes into a new temporary file beside the final name,
// created exclusively and named ".NAME.tarvik-XXXXXX.tmp" (see
// is_temporary_output_name). commit() flushes it to the disk, closes it with
// its result checked, gives it the modification time, permission bits and,
// where the process may, owner and group of a source file, and only then
// renames it onto the final name. Without `replace` the last step never
// replaces a file that exists by then, so two runs writing into one folder
// never overwrite each other. Any failure removes the temporary file and
// nothing else: an existing file at the final name is left as it was.
//
// A final name that already is a character device or a pipe (/dev/null,
// /dev/full, a FIFO) is written directly, since there is no file to replace;
// it is never removed.
//
// Paths are byte strings: any bytes on POSIX, UTF-8 on Windows (converted to
// UTF-16 there). The class does not throw.
//
//   OutputFile out;
//   if (!out.open("photo.tvk")) ...;            // OUTPUT_OPEN_FAILED
//   fwrite(bytes, 1, n, out.stream());
//   OutputStatus s = out.commit("photo.jpg", false);
#pragma once

#include <cstddef>
#include <cstdio>

#include "codec/frame/messages.h"

enum OutputStatus {
    OUTPUT_OK = 0,
    OUTPUT_OPEN_FAILED,   // the temporary file could not be created
    OUTPUT_NO_MEMORY,     // memory for the names or the stream ran out
    OUTPUT_WRITE_FAILED,  // a write, the flush, the sync or the close failed
    OUTPUT_EXISTS,        // not replacing: a file appeared at the final name
    OUTPUT_RENAME_FAILED, // the final name could not be given (a folder there, ...)
};

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // discards an output that was not committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file for final_path; false when it cannot be made
    // (errno tells why: ENOMEM when memory ran out).
    bool open(const char* final_path);
    // The stream to write to while open (none otherwise).
    FILE* stream() const { return file; }
    // Finishes the output (above). attributes_from names the file whose
    // attributes the output takes; null keeps the defaults (umask).
    OutputStatus commit(const char* attributes_from, bool replace);
    // Closes and removes the temporary file; nothing else is touched.
    void discard();

private:
    FILE* file = nullptr;
    char* final_name = nullptr;
    char* temporary_name = nullptr;  // none when writing a device directly
    int slot = -1;                   // in the table of temporary files in progress
    int lock_fd = -1;                // holds the lock on the temporary file until it is renamed or removed
};

// Writes size bytes as one whole output (open, write, commit).
OutputStatus write_whole_file(const char* final_path, const void* data, size_t size,
                              const char* attributes_from, bool replace);

// True for a file name (its last component) of the form that OutputFile
// gives its temporary files; folder scans leave such files alone.
bool is_temporary_output_name(const char* file_name);

// While a temporary file is written it carries a lock (an fcntl write lock
// of its own open file, POSIX), so another run can tell a file in progress
// from one that a killed run left behind. check_stale_temporary tells which
// the temporary file at path is (TEMP_STALE, or TEMP_HELD by a live run),
// and with remove removes a stale one (TEMP_REMOVED); TEMP_FAILED with
// errno when it cannot be told or removed.
enum TemporaryStatus { TEMP_STALE = 0, TEMP_REMOVED, TEMP_HELD, TEMP_FAILED };
TemporaryStatus check_stale_temporary(const char* path, bool remove);

// What identifies a file that was read: device, inode, size, modification
// and change time, taken from the open file.
struct InputStamp {
    bool valid = false;
    unsigned long long device = 0, inode = 0;
    long long size = 0;
    long long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
};
// The stamp of an open file (fstat); invalid when it cannot be had.
InputStamp stamp_of_open_file(FILE* file);

enum RemoveStatus {
    REMOVE_OK = 0,
    REMOVE_CHANGED,      // the name no longer leads to the stamped file: kept
    REMOVE_SYNC_FAILED,  // the output's folder could not be synced: kept (errno)
    REMOVE_FAILED,       // the removal itself failed (errno)
};
// Removes an input once its output is safe: syncs the folder of
// output_path (the rename that gave the output its name is then on the
// disk), then removes input_path only if an lstat just before still finds
// the stamped file there, and syncs the input's folder.
RemoveStatus remove_input_after_output(const char* input_path, const InputStamp& stamp, const char* output_path);

// Removes every temporary file of this process that is still being written
// and ends the process with status, without returning: no other output is
// completed after it. For a signal-watching thread; not for signal handlers.
[[noreturn]] void abandon_outputs_and_exit(int status);

// The codec's message for a failed status (MessageCode::None for OUTPUT_OK)
// and its text: "write error, possibly drive is full", "output file exists", ...
MessageCode output_status_code(OutputStatus status);
const char* output_status_message(OutputStatus status);
