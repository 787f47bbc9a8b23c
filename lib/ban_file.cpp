#include "ban_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace dovrik {

namespace {

// Owns one file descriptor.
class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor and returns whether close() reported success; on
  // some file systems that is where a failed write shows up.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string directory_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, const std::string& content) {
  const char* data = content.data();
  std::string::size_type left = content.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<std::string::size_type>(written);
  }
  return true;
}

bool write_and_close(file_descriptor& file, const std::string& content) {
  const bool written =
      write_all(file.get(), content) && ::fsync(file.get()) == 0;
  return file.close() && written;
}

bool sync_directory(const std::string& directory) {
  const file_descriptor dir(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() && ::fsync(dir.get()) == 0;
}

// A name of its own for each rewrite, so that two managers in one process,
// or two processes, never write into the same temporary.
const char* const temporary_infix = ".tmp.";

std::string temporary_path(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  return path + temporary_infix + std::to_string(::getpid()) + "." +
         std::to_string(counter++);
}

// Returns the process id in a temporary's name suffix "<pid>.<n>", or 0 when
// the suffix does not have that form.
pid_t writer_of(const std::string& suffix) {
  const std::string::size_type dot = suffix.find('.');
  const auto all_digits = [](const std::string& text) {
    return !text.empty() && text.size() < 10 &&
           text.find_first_not_of("0123456789") == std::string::npos;
  };
  if (dot == std::string::npos || !all_digits(suffix.substr(0, dot)) ||
      !all_digits(suffix.substr(dot + 1)))
    return 0;
  return static_cast<pid_t>(std::stol(suffix.substr(0, dot)));
}

bool rewrite_in_place(const std::string& path, const std::string& content) {
  file_descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  return file.valid() && write_and_close(file, content);
}

}  // namespace

std::string format_ban_line(const _ban& ban) {
  return ban.ip + "-" + std::to_string(ban.start) + "\n";
}

bool parse_ban_line(const std::string& line, _ban& ban) {
  const std::string::size_type hyphen = line.find('-');
  if (hyphen == std::string::npos) return false;
  static_assert(sizeof(long) >= sizeof(int64_t), "stol must read 64 bits");
  ban.start = static_cast<time_t>(std::stol(line.substr(hyphen + 1)));
  ban.ip = line.substr(0, hyphen);
  return true;
}

namespace {

// How many bytes of a bad line an error message shows: enough for any
// address and start time, little enough for one line of a log.
const std::string::size_type shown_line_bytes = 80;

// Returns text in double quotes, with quotes, backslashes and every byte
// outside printable ASCII escaped, so that a message shows a line exactly and
// cannot move a terminal's cursor or forge a line of a log.
std::string quoted(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string result = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (c == '\t') {
      result += "\\t";
    } else if (c == '\r') {
      result += "\\r";
    } else if (byte < 0x20 || byte >= 0x7f) {
      result += "\\x";
      result += hex[byte >> 4];
      result += hex[byte & 15];
    } else {
      result += c;
    }
  }
  return result + "\"";
}

// The text of the error that a bad line raises: where it is, what is wrong
// and the line itself, cut to shown_line_bytes.
std::string bad_line_message(const std::string& path, std::size_t number,
                             const std::string& line, const char* problem) {
  std::string message = "ban file " + quoted(path) + ", line " +
                        std::to_string(number) + ": " + problem + ": ";
  if (line.size() <= shown_line_bytes) return message + quoted(line);
  return message + quoted(line.substr(0, shown_line_bytes)) + "... (" +
         std::to_string(line.size()) + " bytes)";
}

}  // namespace

void read_ban_file(const std::string& path, std::vector<_ban>& bans) {
  std::ifstream file(path);
  std::string line;
  _ban ban;
  for (std::size_t number = 1; std::getline(file, line); ++number) {
    bool listed = false;
    try {
      listed = parse_ban_line(line, ban);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument(bad_line_message(
          path, number, line, "no start time after the first '-'"));
    } catch (const std::out_of_range&) {
      throw std::out_of_range(
          bad_line_message(path, number, line, "start time out of range"));
    }
    if (listed) bans.push_back(ban);
  }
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
    const pid_t writer = writer_of(name.substr(prefix.size()));
    if (writer > 0 && ::kill(writer, 0) != 0 && errno == ESRCH)
      ::unlink(entry->path().c_str());
  }
}

bool write_ban_file(const std::string& path, const std::vector<_ban>& bans) {
  std::string content;
  for (const _ban& ban : bans) content += format_ban_line(ban);

  const std::string temporary = temporary_path(path);
  file_descriptor file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.valid()) {
    if (errno == EACCES || errno == EPERM)
      return rewrite_in_place(path, content);
    return false;
  }
  // Keep the permissions that the operator gave the file.
  struct stat old_file {};
  if (::stat(path.c_str(), &old_file) == 0)
    ::fchmod(file.get(), old_file.st_mode & 07777);

  if (!write_and_close(file, content) ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return sync_directory(directory_of(path));
}

}  // namespace dovrik
