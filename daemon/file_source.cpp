/*
 * Follows a log file line by line through rotation, whether the file is renamed or is copied and
 * truncated. The constructor picks the place to start, from saved positions or at the end of the
 * file; read then drains older files before the current one, so lines come in the order they were
 * written. A followed file carries two offsets: at.offset ends the last whole line, read_offset
 * ends the bytes read, and the unfinished line lies between them. A hash of the bytes before
 * at.offset recognises the content again, in place or in a copy.
 */
#include "file_source.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace gatewardend {

namespace {

// "/var/log/auth.log" gives "/var/log", "/auth.log" gives "/", and a bare "auth.log" gives ".".
std::string folder_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno, so it has to come before any call that could change it.
std::string error_text() { return std::generic_category().message(errno); }

bool same_file(const struct stat& info, const file_position& at) {
  return info.st_dev == at.device && info.st_ino == at.inode;
}

// A failing fstat counts as size 0, which callers take for a file that has shrunk.
uint64_t size_of(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// The bytes of fd before offset, at most tail_bytes of them.
std::string tail_before(int fd, uint64_t offset) {
  const uint64_t start = offset > tail_bytes ? offset - tail_bytes : 0;
  std::string tail(static_cast<std::size_t>(offset - start), '\0');
  const ssize_t got =
      ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(start));
  // A short read gives an empty tail. holds() notices by the size, so a partial tail is not hashed
  // as if it were whole.
  if (got < 0 || static_cast<std::size_t>(got) != tail.size()) return {};
  return tail;
}

// The first tail_bytes of fd, or fewer when it is shorter.
std::string first_bytes(int fd) {
  std::string head(tail_bytes, '\0');
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return head;
}

// Keeps the last tail_bytes of what tail and data hold together.
void roll(std::string& tail, const char* data, std::size_t size) {
  // data alone fills the tail, so the old content is replaced without being joined to it first.
  if (size >= tail_bytes) {
    tail.assign(data + size - tail_bytes, tail_bytes);
    return;
  }
  tail.append(data, size);
  if (tail.size() > tail_bytes) tail.erase(0, tail.size() - tail_bytes);
}

// O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
// of a FIFO from waiting for a writer. The type is checked on the open descriptor, so the file
// checked is the file that is read.
dovrik::file_descriptor open_regular(const std::string& path,
                                     struct stat& info) {
  dovrik::file_descriptor fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.valid() && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)))
    return dovrik::file_descriptor(-1);
  return fd;
}

// The regular files of folder whose names start with prefix (all when it is
// empty), opened, for the search of a rotated file.
template <typename Found>
void each_file(const std::string& folder, const std::string& prefix,
               const Found& found) {
  std::error_code error;
  // With the error argument, a folder that cannot be opened gives no entries instead of an
  // exception. The search ends when found returns true, and found owns the descriptor it is given.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat info {};
    dovrik::file_descriptor fd = open_regular(entry.path().string(), info);
    if (fd.valid() && found(std::move(fd), info)) return;
  }
}

}  // namespace

// The folder is watched, not the file, so that a new file at the same path is noticed too. The
// watch comes before the open: a write between the two leaves an event waiting. Without a watch,
// error_ is set and read() still works when called.
file_source::file_source(std::string path, const file_positions* resume)
    : path_(std::move(path)) {
  watch_ = dovrik::file_descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch_.valid() ||
      ::inotify_add_watch(watch_.get(), folder_of(path_).c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                              IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
    error_ =
        "cannot watch the folder " + folder_of(path_) + ": " + error_text();
    watch_ = dovrik::file_descriptor(-1);
  }
  const bool opened = open_current(current_);
  if (resume == nullptr) {
    if (!opened) return;
    // Starts after the last whole line: the lines there are history, and
    // the one being written is taken once it is whole.
    const uint64_t size = size_of(current_.fd.get());
    uint64_t start = size;
    char buffer[4096];
    // Searches backwards in blocks for the last line break. With 10000 bytes and that break at
    // 5000, the first block, 5904 to 10000, has none; the second, 1808 to 5904, has it at 3192, so
    // start becomes 1808 + 3192 + 1 = 5001. The search gives up after max_line_bytes.
    while (start > 0 && size - start < max_line_bytes) {
      const uint64_t from = start > sizeof buffer ? start - sizeof buffer : 0;
      const ssize_t got = ::pread(current_.fd.get(), buffer,
                                  static_cast<std::size_t>(start - from),
                                  static_cast<off_t>(from));
      if (got != static_cast<ssize_t>(start - from)) break;
      const void* last = ::memrchr(buffer, '\n', static_cast<std::size_t>(got));
      if (last != nullptr) {
        start = from +
                static_cast<uint64_t>(static_cast<const char*>(last) - buffer) +
                1;
        break;
      }
      start = from;
    }
    place(current_, start);
    return;
  }
  // Older files go in first and in saved order, because read() drains older_ from the front.
  for (const file_position& at : resume->older) take_by_identity(at);
  const file_position& at = resume->current;
  if (opened && current_.at.device == at.device &&
      current_.at.inode == at.inode) {
    // The same inode is not enough: a file truncated in place keeps it, so the content before the
    // offset has to match as well.
    if (holds(current_, at.offset, at.tail_hash)) {
      place(current_, at.offset);
      return;
    }
    // current_ stays at offset 0, as the file began anew; only the rest of the old content is
    // looked for elsewhere.
    take_copy(at, at.tail_hash);  // copied and truncated meanwhile
    return;
  }
  take_by_identity(at);  // rotated by rename meanwhile
}

// Device and inode stay the same through a rename, so files of any name in the folder are
// considered. The current file is left out, as it is followed already.
void file_source::take_by_identity(const file_position& at) {
  each_file(folder_of(path_), {},
            [&](dovrik::file_descriptor fd, const struct stat& info) {
              if (!same_file(info, at) || same_file(info, current_.at))
                return false;
              followed old;
              old.fd = std::move(fd);
              old.at = at;
              place(old, at.offset);
              keep_older(std::move(old));
              return true;
            });
}

// Sets both offsets alike, so no unfinished line is assumed, and takes tail and hash from the file
// itself so that they agree with the offset.
void file_source::place(followed& file, uint64_t offset) {
  file.at.offset = file.read_offset = offset;
  file.tail = tail_before(file.fd.get(), offset);
  file.at.tail_hash = tail_hash_of(file.tail.data(), file.tail.size());
}

bool file_source::holds(const followed& file, uint64_t offset,
                        uint64_t tail_hash, const std::string& head) {
  if (size_of(file.fd.get()) < offset) return false;
  if (!head.empty() &&
      first_bytes(file.fd.get()).compare(0, head.size(), head) != 0)
    return false;
  const std::string tail = tail_before(file.fd.get(), offset);
  // The size test catches a failed read. At offset 0 the tail is empty and its hash fits any file,
  // which is why callers with a short history pass the head too.
  return tail.size() == std::min<uint64_t>(offset, tail_bytes) &&
         tail_hash_of(tail.data(), tail.size()) == tail_hash;
}

// A smaller size shows a plain truncation; a changed tail shows one after which the file has grown
// again.
bool file_source::truncated(followed& file) {
  if (size_of(file.fd.get()) < file.read_offset ||
      !holds(file, file.at.offset, file.at.tail_hash))
    return true;
  // With fewer than tail_bytes taken, the tail says little or nothing, so the first bytes are
  // compared as well. The noted head then grows with the file.
  if (file.at.offset >= tail_bytes) return false;
  const std::string first = first_bytes(file.fd.get());
  if (first.compare(0, file.head.size(), file.head) != 0) return true;
  file.head = first;
  return false;
}

void file_source::take_copy(const file_position& at, uint64_t hash,
                            const std::string& head) {
  // Without a slash, rfind gives npos and npos + 1 is 0, so the whole path is the name. As a
  // prefix, "auth.log" also finds "auth.log.1".
  const std::string name = path_.substr(path_.rfind('/') + 1);
  each_file(folder_of(path_), name,
            [&](dovrik::file_descriptor fd, const struct stat& info) {
              if (same_file(info, current_.at)) return false;
              followed copy;
              copy.fd = std::move(fd);
              if (!holds(copy, at.offset, hash, head)) return false;
              // The copy has an inode of its own, which the saved position must name from now on;
              // place() fills in the two zeros.
              copy.at = {info.st_dev, info.st_ino, 0, 0};
              place(copy, at.offset);
              keep_older(std::move(copy));
              return true;
            });
}

// When the list is full the file followed longest makes room, whether or not it has been read to
// its end.
void file_source::keep_older(followed file) {
  if (older_.size() >= max_older_files) older_.erase(older_.begin());
  older_.push_back(std::move(file));
}

// Gives the ends of whole lines, not read_offset, so after a restart an unfinished line is read
// again from its beginning.
file_positions file_source::positions() const {
  file_positions all;
  for (const followed& old : older_) all.older.push_back(old.at);
  all.current = current_.at;
  return all;
}

bool file_source::open_current(followed& file) {
  struct stat info {};
  dovrik::file_descriptor fd = open_regular(path_, info);
  if (!fd.valid()) {
    // A missing file is no error: the writer may not have created it yet, and read() tries again
    // on its next call.
    if (errno != ENOENT)
      error_ = "cannot open " + path_ + " as a regular file: " + error_text();
    return false;
  }
  file = followed();
  file.fd = std::move(fd);
  file.at = {info.st_dev, info.st_ino, 0, tail_hash_of(nullptr, 0)};
  file.head = first_bytes(file.fd.get());
  return true;
}

// Returns true when the budget ran out and more may be waiting, false otherwise. All files share
// the one budget, which drain() reduces.
bool file_source::read(const line_handler& handle, std::size_t budget) {
  // What the events say is not used; they are read so that the descriptor stops being ready.
  char events[4096];
  while (watch_.valid() && ::read(watch_.get(), events, sizeof events) > 0) {
  }
  // The head of the file at path is noted before the older files are read,
  // which may take a while, so that a truncation meanwhile is told.
  if (current_.fd.valid() && current_.at.offset < tail_bytes) {
    const std::string first = first_bytes(current_.fd.get());
    if (first.compare(0, current_.head.size(), current_.head) == 0)
      current_.head = first;
  }
  for (followed& old : older_)
    if (drain(old, handle, budget)) return true;
  // All read: the writers of all but the newest have reopened long since.
  if (older_.size() > 1) older_.erase(older_.begin(), older_.end() - 1);
  // Each round follows at most one rename, and the limit keeps a file that is replaced again and
  // again from holding the caller here.
  for (int round = 0; round < 4; ++round) {
    if (!current_.fd.valid() && !open_current(current_)) return false;
    if (truncated(current_)) {
      // Copied and truncated, and perhaps grown again since: the rest of
      // the copy first.
      const file_position at = current_.at;
      const std::string head = current_.head;
      open_current(current_);
      take_copy(at, at.tail_hash, head);
      if (!older_.empty() && drain(older_.back(), handle, budget)) return true;
    }
    if (drain(current_, handle, budget)) return true;
    // Is the file at path still the one followed?
    struct stat info {};
    // No file at the path means the writer has renamed the old one and not yet made the new one,
    // so the old one stays current.
    if (::stat(path_.c_str(), &info) != 0 || same_file(info, current_.at))
      return false;
    // Rotated by rename: what is left of the old file is read first, as
    // long as its writer may write to it.
    keep_older(std::move(current_));
    current_ = followed();
  }
  return false;
}

// Returns true only when the budget is used up; the end of the file and a read error both give
// false.
bool file_source::drain(followed& file, const line_handler& handle,
                        std::size_t& budget) {
  if (size_of(file.fd.get()) < file.read_offset) {
    // An old file truncated: nothing more of it is to come.
    file.read_offset = file.at.offset = size_of(file.fd.get());
    return false;
  }
  char buffer[65536];
  while (budget > 0) {
    const std::size_t want = std::min(sizeof buffer, budget);
    const ssize_t got = ::pread(file.fd.get(), buffer, want,
                                static_cast<off_t>(file.read_offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = "cannot read " + path_ + ": " + error_text();
      return false;
    }
    if (got == 0) return false;
    budget -= static_cast<std::size_t>(got);
    take_bytes(file, buffer, static_cast<std::size_t>(got), handle);
  }
  return true;
}

// Cuts the bytes into lines. With read_offset 100, nothing held over and "ab\ncd" as data, "ab" is
// handed on, at.offset becomes 103, "cd" waits in partial and read_offset becomes 105.
void file_source::take_bytes(followed& file, const char* data, std::size_t size,
                             const line_handler& handle) {
  std::size_t start = 0;
  while (start < size) {
    const void* found = std::memchr(data + start, '\n', size - start);
    if (found == nullptr) {
      const std::size_t rest = size - start;
      file.read_offset += rest;
      // A line over the limit is counted once and not handed on. From here to its end partial
      // keeps just the last bytes, enough for the tail, so memory stays bounded.
      if (!file.skipping && file.partial.size() + rest > max_line_bytes) {
        ++long_lines_;
        file.skipping = true;
      }
      if (file.skipping)
        roll(file.partial, data + start, rest);
      else
        file.partial.append(data + start, rest);
      return;
    }
    const auto end =
        static_cast<std::size_t>(static_cast<const char*>(found) - data);
    const std::size_t piece = end - start;
    file.read_offset += piece + 1;
    if (!file.skipping && file.partial.size() + piece > max_line_bytes) {
      ++long_lines_;
      file.skipping = true;
    }
    // A line that lies whole in data is handed on without a copy; the view points into the read
    // buffer and is good only during the call.
    if (file.partial.empty() || file.skipping) {
      if (!file.skipping) handle(std::string_view(data + start, piece));
      file.skipping = false;
      roll(file.tail, file.partial.data(), file.partial.size());
      roll(file.tail, data + start, piece + 1);
    } else {
      file.partial.append(data + start, piece);
      handle(file.partial);
      file.partial.push_back('\n');
      roll(file.tail, file.partial.data(), file.partial.size());
    }
    // The saved position moves only here, at the end of a line, and offset and hash move together
    // so that holds() can match them later.
    file.partial.clear();
    file.at.offset = file.read_offset;
    file.at.tail_hash = tail_hash_of(file.tail.data(), file.tail.size());
    start = end + 1;
  }
}

}  // namespace gatewardend
