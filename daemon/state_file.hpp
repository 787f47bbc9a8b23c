// The state file: where each source left off, and the failures counted and
// not yet ended by a ban, written together in one crash-safe rewrite, so
// that after SIGKILL at any point the daemon goes on from one whole state.

#ifndef GATEWARDEN_DAEMON_STATE_FILE_HPP_
#define GATEWARDEN_DAEMON_STATE_FILE_HPP_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace gatewardend {

// Where a file source left off: the file by its identity, the offset after
// the last line handled, and a hash of the bytes before it (up to
// tail_bytes of them), by which a file truncated and grown again, or its
// copy, is told.
struct file_position {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t offset = 0;
  uint64_t tail_hash = 0;
};
constexpr std::size_t tail_bytes = 64;

// The hash of file_position::tail_hash: FNV-1a of size bytes at data.
uint64_t tail_hash_of(const char* data, std::size_t size);

// Failures of one client counted since its last ban or success: the address
// as the server wrote it, how many, and when the first came.
struct pending_failures {
  std::string address;
  uint32_t count = 0;
  time_t first = 0;
};

// Where a file source left off in the file at its path, and in the files
// that rotations took from there, oldest first, whose rest comes before.
struct file_positions {
  std::vector<file_position> older;
  file_position current;
};
constexpr std::size_t max_older_files = 4;

struct daemon_state {
  std::map<std::string, file_positions> files;       // by guard name
  std::map<std::string, std::string> journals;       // cursors by guard name
  std::map<std::string, pending_failures> failures;  // by client key
};

// The state file of the ban file at ban_file: beside it, its name and
// ".state".
std::string state_path(const std::string& ban_file);

// Parses the content of a state file.  Returns false, with a one-line reason
// naming the line, on any byte that a rewrite could not have written; state
// then holds nothing.
bool parse_state(const std::string& content, daemon_state& state,
                 std::string& problem);

// The content that parse_state() reads back to state.
std::string format_state(const daemon_state& state);

// Reads the file at path: false with problem set when it exists and cannot
// be read or parsed; a missing file is an empty state.
bool load_state(const std::string& path, daemon_state& state,
                std::string& problem);

// Writes state to path through a temporary beside it, synced and renamed
// over it.  Returns false, errno set, on failure; the old file then stands.
bool save_state(const std::string& path, const daemon_state& state);

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_STATE_FILE_HPP_
