#pragma once
// Reading and writing files that other users or processes can reach: reads never follow a
// symbolic link and accept only regular files of bounded size; writes go to a fresh temporary
// file in the same folder that is synced and renamed into place, so a reader sees either the
// old or the new file, never a partial one.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kel::fs {

enum class ReadStatus {
  kOk,
  kNotOpened,  // missing, unreadable, a symbolic link, or not a regular file
  kTooLarge,   // a regular file larger than the limit
  kReadError,
};

// Reads the whole regular file at path (not through a symbolic link) into out when it holds at
// most max_bytes; out is empty unless the result is kOk. With error given, it says why a file that
// exists was refused ("a symbolic link", "not a regular file", "larger than N bytes", or the
// system's error text) and is empty when the result is kOk or nothing exists at path.
ReadStatus read_regular_file(const std::string& path, size_t max_bytes, std::string& out,
                             std::string* error = nullptr);

// The same read for a file in a shared folder whose content steers the reader: the file must also
// be owned by owner or by root and not be writable by group or others; otherwise kNotOpened, with
// error naming the owner or the mode.
ReadStatus read_trusted_file(const std::string& path, size_t max_bytes, uid_t owner, std::string& out,
                             std::string* error = nullptr);

// Creates the folder and its missing ancestors with the given mode (never world-writable); false
// with an error text when a component cannot be made or is not a folder.
bool make_directories(const std::string& dir, mode_t mode, std::string* error);

// The steps of an atomic write: the one that failed, or for tests the one to make fail.
enum class AtomicWriteStep { kNone, kCreateTemp, kWrite, kSync, kRename };

struct AtomicWriteOptions {
  mode_t mode = 0644;  // for a new file; an existing file keeps its mode, less world-write
  bool exact_mode = false;  // give the file exactly mode, whatever the umask or the old file's mode
  AtomicWriteStep fail_at = AtomicWriteStep::kNone;  // tests: fail this step as the system would
  // Sync the data and the folder before returning (false: the replace is still atomic for readers,
  // but a crash may leave the old file; for progress files rewritten many times a second).
  bool durable = true;
};

// Why an atomic write failed: the step and the system's error number.
struct AtomicWriteFailure {
  AtomicWriteStep step = AtomicWriteStep::kNone;
  int error_number = 0;
};

// Replaces the file at path with data through a temporary file in the same folder; false with an
// error text (and, when failure is given, the failed step) on failure, in which case the old file
// is untouched and no temporary file remains. A full disk or a read-only folder is such a failure.
bool write_file_atomically(const std::string& path, std::string_view data, std::string* error,
                           const AtomicWriteOptions& options = {}, AtomicWriteFailure* failure = nullptr);

// The largest file write_file_in_place rewrites.
constexpr size_t kInPlaceMaxBytes = 1024 * 1024;

// Rewrites an existing regular file in place (not through a symbolic link), for a file this user
// may write in a folder it may not (no temporary file can be made there): takes the blocks the
// new data needs, writes it in one go (a shorter one padded with pad up to the old length, when pad
// is not '\0'), syncs and cuts the file to the new length. False with an error text when the file
// is missing, not a regular file or the disk refuses; the old content is then left as it was.
bool write_file_in_place(const std::string& path, std::string_view data, std::string* error, char pad = '\0');

}  // namespace kel::fs
