// A log file followed as it grows, through rotation by rename, by copy and
// truncate, and through deletion and re-creation; handed on in whole lines.

#ifndef GATEWARDEN_DAEMON_FILE_SOURCE_HPP_
#define GATEWARDEN_DAEMON_FILE_SOURCE_HPP_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor_io.hpp"
#include "state_file.hpp"

namespace gatewardend {

// Lines longer than this are skipped and counted.
constexpr std::size_t max_line_bytes = std::size_t{64} * 1024;

class file_source {
 public:
  using line_handler = std::function<void(std::string_view)>;

  // Follows the file at path, watching its folder with inotify.  With
  // resume, it goes on after those positions: first in the older files that
  // the folder still holds (found by their identity), then in the file at
  // path when it is the one resume names, holding the same bytes before
  // the position.  When it is not, first in the file that was (found by its
  // identity: rotated by rename while nobody followed it) or in its copy
  // (found by its name, the name at path and a suffix, and the same bytes
  // before the position: copied and truncated meanwhile), then in the file
  // at path from its start.  Without resume, it starts after the last whole
  // line of the file at path (the lines before are history), or at the
  // start of one made later.  Does not throw for a missing file or folder:
  // last_error() says it.
  file_source(std::string path, const file_positions* resume);

  file_source(const file_source&) = delete;
  file_source& operator=(const file_source&) = delete;

  // The inotify descriptor, readable when the folder has news; -1 when the
  // folder could not be watched.
  int watch_fd() const { return watch_.get(); }

  // Takes the news of the watch and hands each whole line that is new,
  // without its line feed, to handle, in order.  Reads at most budget bytes,
  // so that one busy file does not starve the others; returns true when
  // there may be more to read.
  bool read(const line_handler& handle, std::size_t budget);

  // After the last line handed on, in each file still followed.
  file_positions positions() const;

  uint64_t long_lines_skipped() const { return long_lines_; }
  const std::string& last_error() const { return error_; }

 private:
  struct followed {
    dovrik::file_descriptor fd{-1};
    file_position at;          // after the last whole line
    uint64_t read_offset = 0;  // after the last byte read
    // Read, but no line feed yet; within a line too long, its last bytes.
    std::string partial;
    bool skipping = false;  // within a line that is too long
    std::string tail;       // the last tail_bytes before at.offset
    // The first tail_bytes of the file as last seen, while at.offset is
    // below that: what tells a file truncated before it was read far.
    std::string head;
  };

  // Opens the file at path into file; false when there is none.
  bool open_current(followed& file);
  // Places file at offset, which the file holds, its tail read from it.
  void place(followed& file, uint64_t offset);
  // Whether file holds offset with the tail that hashes to tail_hash, and
  // starts with head.
  static bool holds(const followed& file, uint64_t offset, uint64_t tail_hash,
                    const std::string& head = {});
  // Whether file was truncated since it was last read, and updates its head.
  static bool truncated(followed& file);
  // Opens the file of at's identity into older_ at its position, if the
  // folder holds it.
  void take_by_identity(const file_position& at);
  // Opens the copy of the file at path that holds at (the same name and a
  // suffix, the same bytes before at's offset, hashing to hash) into older_;
  // the copy of a rotation by copy and truncate.
  void take_copy(const file_position& at, uint64_t hash,
                 const std::string& head = {});
  // Appends file to older_, dropping the oldest beyond max_older_files.
  void keep_older(followed file);
  // Reads what file has past its offsets; returns whether budget ran out.
  bool drain(followed& file, const line_handler& handle, std::size_t& budget);
  void take_bytes(followed& file, const char* data, std::size_t size,
                  const line_handler& handle);

  const std::string path_;
  dovrik::file_descriptor watch_{-1};
  followed current_;
  // The files that were at path before rotations, oldest first: their
  // writer may not have reopened yet.  At most max_older_files.
  std::vector<followed> older_;
  uint64_t long_lines_ = 0;
  std::string error_;
};

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_FILE_SOURCE_HPP_
