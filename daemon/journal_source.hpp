// Entries of the systemd journal that match a guard's fields, read with
// sd-journal: waited for on its descriptor, never polled.

#ifndef GATEWARDEN_DAEMON_JOURNAL_SOURCE_HPP_
#define GATEWARDEN_DAEMON_JOURNAL_SOURCE_HPP_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_source.hpp"

struct sd_journal;

namespace gatewardend {

class journal_source {
 public:
  // Opens the system's journal, or the journal files in directory when it
  // is not empty, with matches (entries of one field are alternatives,
  // different fields must all match).  Goes on after cursor when it is not
  // empty, else starts after the last entry.  Does not throw: last_error()
  // says what failed.
  journal_source(
      const std::vector<std::pair<std::string, std::string>>& matches,
      const std::string& directory, const std::string& cursor);
  ~journal_source();
  journal_source(const journal_source&) = delete;
  journal_source& operator=(const journal_source&) = delete;

  // The descriptor to wait on, readable when the journal has changed; -1
  // when the journal could not be opened.
  int wait_fd() const { return fd_; }

  // Hands the MESSAGE of each new matching entry to handle, at most budget
  // of them; returns true when there may be more.
  bool read(const file_source::line_handler& handle, std::size_t budget);

  // The cursor of the last entry handed on; empty before the first.
  const std::string& cursor() const { return cursor_; }
  uint64_t long_lines_skipped() const { return long_lines_; }
  const std::string& last_error() const { return error_; }

 private:
  sd_journal* journal_ = nullptr;
  int fd_ = -1;
  std::string cursor_;
  uint64_t long_lines_ = 0;
  std::string error_;
};

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_JOURNAL_SOURCE_HPP_
