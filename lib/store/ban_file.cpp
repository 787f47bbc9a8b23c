#include "store/ban_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "address.hpp"
#include "descriptor_io.hpp"
#include "quoted.hpp"

namespace dovrik {

namespace {

// The start of a lift line; no ban line holds a blank before its '-'.
const std::string lift_line_lead = "lifted ";

std::string directory_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The failure of the step that just set errno.
outcome last_failure() { return outcome::failure(errno); }

}  // namespace

// The next rewrite would replace what the manager never saw.
std::string read_existing_file(const std::string& path, const char* what) {
  const auto read_error = [&path, what] {
    return std::system_error(
        errno, std::generic_category(),
        std::string("cannot read the ") + what + " " + path);
  };
  const file_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return {};
    throw read_error();
  }
  std::string content;
  if (!read_all(file.get(), content)) throw read_error();
  return content;
}

namespace {

// A name of its own for each rewrite, so that two managers in one process,
// or two processes, never write into the same temporary.
const char* const temporary_infix = ".tmp.";

std::string temporary_path(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  return path + temporary_infix + std::to_string(::getpid()) + "." +
         std::to_string(counter++);
}

// Whether the suffix of a temporary's name has the form "<pid>.<n>".
bool is_temporary_suffix(const std::string& suffix) {
  const std::string::size_type dot = suffix.find('.');
  const auto all_digits = [](const std::string& text) {
    return !text.empty() &&
           text.find_first_not_of("0123456789") == std::string::npos;
  };
  return dot != std::string::npos && all_digits(suffix.substr(0, dot)) &&
         all_digits(suffix.substr(dot + 1));
}

// Whether path still names the file open at fd.
bool names_open_file(const std::string& path, int fd) {
  struct stat named {};
  struct stat open_file {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open_file) == 0 &&
         named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

// A writer holds an exclusive lock on its temporary from its creation until
// it is renamed or removed, so a temporary that can be locked has no live
// writer, whatever process ids and PID namespaces say.  On a file system
// that refuses locks the writer goes on without one, and nobody can take a
// temporary there for a stale one.  A name that is taken is skipped: a
// process that has the same id at every start (PID 1 in a container) finds
// the names of its earlier lives.  Returns an invalid descriptor, errno set,
// when no temporary can be made.
file_descriptor create_locked_temporary(const std::string& path,
                                        std::string& temporary) {
  constexpr int attempts = 1000;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    temporary = temporary_path(path);
    file_descriptor file(::open(temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.valid()) {
      if (errno == EEXIST) continue;
      return file;
    }
    while (::flock(file.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    // A manager starting meanwhile may have taken the new file for a stale
    // one before the lock was in place, and removed it.
    if (names_open_file(temporary, file.get())) return file;
  }
  errno = EEXIST;
  return file_descriptor(-1);
}

// Reserves the space first, so that a full disk fails before the old content
// is touched; then writes from the start and cuts the file to its new length.
outcome rewrite_in_place(const std::string& path, const std::string& content) {
  file_descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!file.valid()) return last_failure();
  const auto length = static_cast<off_t>(content.size());
  // posix_fallocate() returns its error instead of setting errno.
  const int reserve_error =
      length == 0 ? 0 : ::posix_fallocate(file.get(), 0, length);
  if (reserve_error != 0) errno = reserve_error;
  const bool written = reserve_error == 0 && write_all(file.get(), content) &&
                       ::ftruncate(file.get(), length) == 0 &&
                       ::fsync(file.get()) == 0;
  if (!file.close() || !written) return last_failure();
  return {};
}

}  // namespace

std::string format_ban_line(const _ban& ban) {
  std::string line = ban.ip + "-" + std::to_string(ban.start);
  if (ban.duration >= 0) line += "-" + std::to_string(ban.duration);
  return line + "\n";
}

std::string format_lift_line(const std::string& key) {
  return lift_line_lead + key + "\n";
}

bool parse_ban_line(const std::string& line, _ban& ban) {
  const std::string::size_type hyphen = line.find('-');
  if (hyphen == std::string::npos) return false;
  static_assert(sizeof(long) >= sizeof(int64_t), "stol must read 64 bits");
  const std::string rest = line.substr(hyphen + 1);
  std::size_t read = 0;
  ban.start = static_cast<time_t>(std::stol(rest, &read));
  ban.ip = line.substr(0, hyphen);
  // A reader before lengths were recorded ignores the "-<seconds>" that
  // follows, and takes its own ban duration.
  ban.duration = -1;
  if (read + 1 < rest.size() && rest[read] == '-' &&
      std::isdigit(static_cast<unsigned char>(rest[read + 1]))) {
    int64_t seconds = 0;
    const char* const first = rest.data() + read + 1;
    const std::from_chars_result result =
        std::from_chars(first, rest.data() + rest.size(), seconds);
    ban.duration = result.ec == std::errc::result_out_of_range
                       ? std::numeric_limits<int64_t>::max()
                       : seconds;
  }
  return true;
}

namespace {

// How many bytes of a bad line an error message shows: enough for any
// address and start time, little enough for one line of a log.
const std::string::size_type shown_line_bytes = 80;

// The text of the error that a bad line raises: where it is, what is wrong
// and the line itself, cut to shown_line_bytes.
std::string bad_line_message(const std::string& path, std::size_t number,
                             const std::string& line,
                             const std::string& problem) {
  std::string message = "ban file " + quoted(path) + ", line " +
                        std::to_string(number) + ": " + problem + ": ";
  if (line.size() <= shown_line_bytes) return message + quoted(line);
  return message + quoted(line.substr(0, shown_line_bytes)) + "... (" +
         std::to_string(line.size()) + " bytes)";
}

}  // namespace

std::string refused_ban_target(const std::string& target) {
  ip_network network;
  if (!parse_network(target, network)) return "not an address or a network";
  if (network.prefix <
      (network.ipv6 ? min_ipv6_ban_prefix : min_ipv4_ban_prefix))
    return "a network wider than any ban";
  const char* const never = never_banned_reason(network);
  if (never != nullptr) return std::string("never banned (") + never + ")";
  return {};
}

namespace {

// Drops from bans, from first on, each ban that a lift line after it lifts:
// lifts holds each lift's key and the number of bans listed before it.
void apply_lifts(
    std::vector<_ban>& bans, std::size_t first,
    const std::vector<std::pair<std::size_t, std::string>>& lifts) {
  if (lifts.empty()) return;
  std::unordered_set<std::string> lifted_later;
  std::vector<bool> dropped(bans.size() - first, false);
  std::size_t next_lift = lifts.size();
  for (std::size_t i = bans.size(); i-- > first;) {
    while (next_lift > 0 && lifts[next_lift - 1].first > i)
      lifted_later.insert(lifts[--next_lift].second);
    dropped[i - first] = lifted_later.count(address_key(bans[i].ip)) != 0;
  }
  std::size_t kept = first;
  for (std::size_t i = first; i < bans.size(); ++i) {
    if (dropped[i - first]) continue;
    if (kept != i) bans[kept] = std::move(bans[i]);
    ++kept;
  }
  bans.resize(kept);
}

}  // namespace

void read_ban_file(const std::string& path, std::vector<_ban>& bans, time_t now,
                   const ban_file_report& report) {
  std::istringstream file(read_existing_file(path, "ban file"));
  std::string line;
  _ban ban;
  const std::size_t first = bans.size();
  std::vector<std::pair<std::size_t, std::string>> lifts;
  for (std::size_t number = 1; std::getline(file, line); ++number) {
    if (line.empty()) continue;
    const auto skip = [&](const std::string& why) {
      report(bad_line_message(path, number, line, why + ", skipped"));
    };
    if (line.compare(0, lift_line_lead.size(), lift_line_lead) == 0) {
      const std::string target = line.substr(lift_line_lead.size());
      const std::string refused = refused_ban_target(target);
      if (refused.empty())
        lifts.emplace_back(bans.size(), address_key(target));
      else
        skip("a lift of " + refused);
      continue;
    }
    try {
      if (!parse_ban_line(line, ban)) {
        skip("no '-'");
        continue;
      }
    } catch (const std::invalid_argument&) {
      // Only the last line lacks its line feed, and only a write that
      // failed and could not be taken back leaves a line cut there.
      if (file.eof()) {
        skip("a last line cut short");
        continue;
      }
      throw std::invalid_argument(bad_line_message(
          path, number, line, "no start time after the first '-'"));
    } catch (const std::out_of_range&) {
      throw std::out_of_range(
          bad_line_message(path, number, line, "start time out of range"));
    }
    const std::string refused = refused_ban_target(ban.ip);
    if (!refused.empty()) {
      skip(refused);
      continue;
    }
    // A clock that was ahead when the ban was made would hold the ban for
    // as long again.
    if (ban.start > now) {
      report(bad_line_message(path, number, line,
                              "start time ahead of the clock, taken as now (" +
                                  std::to_string(now) + ")"));
      ban.start = now;
    }
    bans.push_back(ban);
  }
  apply_lifts(bans, first, lifts);
}

void check_ban_file_writable(const std::string& path) {
  const auto refuse = [&path](int error, const char* why) {
    return std::system_error(error, std::generic_category(),
                             "the ban file " + quoted(path) + " " + why);
  };
  if (path.empty()) throw refuse(EINVAL, "has an empty path");
  const std::string directory = directory_of(path);
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0)
    throw refuse(errno, "is in a directory that cannot be reached");
  if (!S_ISDIR(info.st_mode))
    throw refuse(ENOTDIR, "is in a directory that is not one");
  // A rewrite makes a temporary in the directory, or, where it may not,
  // writes the file in place.  The effective user's rights count, as they
  // do for the rewrite.
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
    return;
  const int directory_error = errno;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return;
  throw refuse(directory_error,
               "can never be written: neither it nor its directory is "
               "writable");
}

void remove_stale_temporaries(const std::string& path) {
  const std::string prefix =
      std::filesystem::path(path).filename().string() + temporary_infix;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory_of(path), error),
       end;
       !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!is_temporary_suffix(name.substr(prefix.size()))) continue;
    const std::string temporary = entry->path().string();
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const file_descriptor file(::open(
        temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (file.valid() && ::fstat(file.get(), &opened) == 0 &&
        S_ISREG(opened.st_mode) &&
        ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 &&
        names_open_file(temporary, file.get()))
      ::unlink(temporary.c_str());
  }
}

ban_file_rewrite::ban_file_rewrite(std::string path) : path_(std::move(path)) {}

ban_file_rewrite::~ban_file_rewrite() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

outcome ban_file_rewrite::begin() {
  file_ = create_locked_temporary(path_, temporary_);
  if (!file_.valid()) {
    temporary_.clear();
    if (errno != EACCES && errno != EPERM) return last_failure();
    in_place_ = true;
    return {};
  }
  // Keep the permissions that the operator gave the file, but never make one
  // that the manager cannot read back at its next start.
  struct stat old_file {};
  if (::stat(path_.c_str(), &old_file) == 0)
    ::fchmod(file_.get(), (old_file.st_mode & 07777) | S_IRUSR | S_IWUSR);
  // The lock belongs to the open file, so this second descriptor keeps it
  // after the first is closed, until the temporary has been renamed.  The
  // directory is opened now, so that running out of descriptors fails the
  // rewrite before the ban file changes.
  lock_ = file_descriptor(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
  directory_ = file_descriptor(
      ::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock_.valid() || !directory_.valid()) return last_failure();
  return {};
}

outcome ban_file_rewrite::add(const std::string& content) {
  if (in_place_) {
    kept_ += content;
    return {};
  }
  if (!write_all(file_.get(), content)) return last_failure();
  return {};
}

outcome ban_file_rewrite::sync() {
  if (in_place_ || ::fsync(file_.get()) == 0) return {};
  return last_failure();
}

outcome ban_file_rewrite::commit(const std::string& last) {
  if (in_place_) return rewrite_in_place(path_, kept_ + last);
  if (!write_all(file_.get(), last) || ::fsync(file_.get()) != 0) {
    outcome failed = last_failure();
    file_.close();
    return failed;
  }
  if (!file_.close() || ::rename(temporary_.c_str(), path_.c_str()) != 0)
    return last_failure();
  temporary_.clear();
  return {};
}

void ban_file_rewrite::sync_directory() {
  // The ban file lists the new state now: a failure to make the rename
  // itself durable is not reported as a failed rewrite, which would say
  // that the old file is still there.
  if (directory_.valid()) ::fsync(directory_.get());
}

outcome write_ban_file(const std::string& path, const std::vector<_ban>& bans) {
  std::string content;
  for (const _ban& ban : bans) content += format_ban_line(ban);
  return replace_file(path, content);
}

outcome replace_file(const std::string& path, const std::string& content) {
  ban_file_rewrite rewrite(path);
  outcome written = rewrite.begin();
  if (written) written = rewrite.commit(content);
  if (written) rewrite.sync_directory();
  return written;
}

}  // namespace dovrik

namespace dovrik {

outcome append_ban_lines(const std::string& path, const std::vector<_ban>& bans,
                         file_descriptor& appended) {
  std::string lines;
  for (const _ban& ban : bans) lines += format_ban_line(ban);
  return append_line(path, lines, appended);
}

outcome append_line(const std::string& path, const std::string& line,
                    file_descriptor& appended) {
  // Read and write: the last byte is read to see that the last line is whole.
  file_descriptor file(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0) return last_failure();
  if (!S_ISREG(status.st_mode)) return outcome::failure(EINVAL);
  char last = '\n';
  if (status.st_size > 0 &&
      ::pread(file.get(), &last, 1, status.st_size - 1) != 1)
    return last_failure();
  if (last != '\n') return outcome::failure(EINVAL);
  // With its space reserved (the size stays, so the line lands right after
  // the last one), a full disk cannot leave half a line behind.
  if (::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, status.st_size,
                  static_cast<off_t>(line.size())) != 0)
    return last_failure();
  if (!write_all(file.get(), line)) {
    outcome failed = last_failure();
    static_cast<void>(::ftruncate(file.get(), status.st_size));
    return failed;
  }
  appended = std::move(file);
  return {};
}

outcome sync_appended_line(file_descriptor& appended) {
  // The descriptor that wrote the line: a failed write-back that another
  // descriptor's sync reported first is reported to it as well, while a
  // descriptor opened after that report would not hear of it.
  const bool synced = ::fdatasync(appended.get()) == 0;
  const int sync_error = errno;
  if (!appended.close()) return last_failure();
  if (!synced) return outcome::failure(sync_error);
  return {};
}

}  // namespace dovrik
