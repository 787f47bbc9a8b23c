#include "state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include "address.hpp"
#include "descriptor_io.hpp"

namespace gatewardend {

namespace {

constexpr const char* header = "gatewardend-state 1";

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type space = line.find(' ', start);
    words.push_back(line.substr(start, space - start));
    if (space == std::string::npos) return words;
    start = space + 1;
  }
}

// A decimal number without sign or leading zeros that fits max.
bool read_number(const std::string& word, uint64_t max, uint64_t& value) {
  if (word.empty() || word.size() > 20 || (word.size() > 1 && word[0] == '0'))
    return false;
  const auto result =
      std::from_chars(word.data(), word.data() + word.size(), value);
  return result.ec == std::errc() && result.ptr == word.data() + word.size() &&
         value <= max;
}

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A journal cursor is printable ASCII without spaces.
bool valid_cursor(const std::string& cursor) {
  if (cursor.empty() || cursor.size() > 512) return false;
  for (const char c : cursor)
    if (c <= ' ' || c > '~') return false;
  return true;
}

bool valid_key(const std::string& key) {
  dovrik::ip_network network;
  return key.size() <= 64 && dovrik::parse_network(key, network);
}

bool parse_line(const std::string& line, daemon_state& state,
                std::set<std::string>& currents) {
  const std::vector<std::string> words = words_of(line);
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  uint64_t d = 0;
  // "file" once per guard, after its "old" lines.
  if ((words[0] == "file" || words[0] == "old") && words.size() == 6 &&
      valid_name(words[1]) &&
      read_number(words[2], std::numeric_limits<dev_t>::max(), a) &&
      read_number(words[3], std::numeric_limits<ino_t>::max(), b) &&
      read_number(words[4], std::numeric_limits<int64_t>::max(), c) &&
      read_number(words[5], std::numeric_limits<uint64_t>::max(), d)) {
    const file_position at{static_cast<dev_t>(a), static_cast<ino_t>(b), c, d};
    if (words[0] == "old") {
      if (currents.count(words[1]) != 0) return false;
      std::vector<file_position>& older = state.files[words[1]].older;
      if (older.size() >= max_older_files) return false;
      older.push_back(at);
      return true;
    }
    if (!currents.insert(words[1]).second) return false;
    state.files[words[1]].current = at;
    return true;
  }
  if (words[0] == "journal" && words.size() == 3 && valid_name(words[1]) &&
      valid_cursor(words[2]))
    return state.journals.emplace(words[1], words[2]).second;
  if (words[0] == "fail" && words.size() == 5 && valid_key(words[1]) &&
      dovrik::is_ip_literal(words[2]) &&
      read_number(words[3], std::numeric_limits<uint32_t>::max(), a) && a > 0 &&
      read_number(words[4], std::numeric_limits<int64_t>::max(), b))
    return state.failures
        .emplace(words[1], pending_failures{words[2], static_cast<uint32_t>(a),
                                            static_cast<time_t>(b)})
        .second;
  return false;
}

}  // namespace

uint64_t tail_hash_of(const char* data, std::size_t size) {
  uint64_t hash = 14695981039346656037U;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211U;
  }
  return hash;
}

std::string state_path(const std::string& ban_file) {
  return ban_file + ".state";
}

bool parse_state(const std::string& content, daemon_state& state,
                 std::string& problem) {
  state = daemon_state();
  std::set<std::string> currents;  // the guards whose "file" line was read
  std::size_t number = 0;
  std::string::size_type start = 0;
  while (start < content.size()) {
    ++number;
    const std::string::size_type end = content.find('\n', start);
    if (end == std::string::npos) {
      problem = "line " + std::to_string(number) + " has no line feed";
      state = daemon_state();
      return false;
    }
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    const bool ok =
        number == 1 ? line == header : parse_line(line, state, currents);
    if (!ok) {
      problem = "line " + std::to_string(number) + " is not a state line";
      state = daemon_state();
      return false;
    }
  }
  if (number == 0) {
    problem = "the file is empty";
    return false;
  }
  // A rewrite puts each guard's "file" line after its "old" lines.
  for (const auto& [name, positions] : state.files) {
    if (currents.count(name) == 0) {
      problem = "line " + std::to_string(number) +
                " ends the file without the \"file\" line of guard " + name;
      state = daemon_state();
      return false;
    }
  }
  return true;
}

std::string format_state(const daemon_state& state) {
  std::string out = std::string(header) + "\n";
  const auto line = [&out](const char* kind, const std::string& name,
                           const file_position& at) {
    out += kind;
    out += ' ';
    out += name;
    for (const uint64_t number :
         {static_cast<uint64_t>(at.device), static_cast<uint64_t>(at.inode),
          at.offset, at.tail_hash}) {
      out += ' ';
      out += std::to_string(number);
    }
    out += '\n';
  };
  for (const auto& [name, positions] : state.files) {
    for (const file_position& at : positions.older) line("old", name, at);
    line("file", name, positions.current);
  }
  for (const auto& [name, cursor] : state.journals) {
    out += "journal ";
    out += name;
    out += ' ';
    out += cursor;
    out += '\n';
  }
  for (const auto& [key, pending] : state.failures) {
    out += "fail ";
    out += key;
    out += ' ';
    out += pending.address;
    out += ' ';
    out += std::to_string(pending.count);
    out += ' ';
    out += std::to_string(pending.first);
    out += '\n';
  }
  return out;
}

bool load_state(const std::string& path, daemon_state& state,
                std::string& problem) {
  state = daemon_state();
  const dovrik::file_descriptor file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) {
    if (errno == ENOENT) return true;
    problem = std::string("cannot be opened: ") +
              std::generic_category().message(errno);
    return false;
  }
  std::string content;
  if (!dovrik::read_all(file.get(), content)) {
    problem = std::string("cannot be read: ") +
              std::generic_category().message(errno);
    return false;
  }
  return parse_state(content, state, problem);
}

bool save_state(const std::string& path, const daemon_state& state) {
  const std::string temporary = path + ".new";
  dovrik::file_descriptor file(
      ::open(temporary.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return false;
  if (!dovrik::write_all(file.get(), format_state(state)) ||
      ::fdatasync(file.get()) != 0 || !file.close() ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  return true;
}

}  // namespace gatewardend
