/*
 * Turns past bans into text lines and back, strictly enough that each accepted line is byte for
 * byte what the formatter would write for the same values. Reading parses line by line into the
 * caller's map and reports what it skips instead of failing on it; writing builds the whole text
 * in memory and hands it to replace_file(), so the old content is replaced in one step where a
 * temporary can be made.
 */
#include "store/ban_history.hpp"

#include <charconv>
#include <sstream>
#include <system_error>

#include "address.hpp"
#include "quoted.hpp"

namespace dovrik {

namespace {

// Reads all of field as a number of type Number, digits only but a leading
// '-' where Number is signed; no leading zeros but for "0" itself, so that
// each value has one spelling.
template <typename Number>
bool read_number(const std::string& field, Number& value) {
  const char* first = field.data();
  const char* const last = field.data() + field.size();
  const bool negative = first != last && *first == '-';
  const char* const digits = negative ? first + 1 : first;
  // Refuses "", "-", "007", "-0" and "-05", but takes "0" and "-5".
  if (digits == last || (*digits == '0' && last - digits > 1) ||
      (negative && *digits == '0'))
    return false;
  // For an unsigned Number from_chars() takes no '-', so a count of "-5" fails here.
  const std::from_chars_result result = std::from_chars(first, last, value);
  // Stopping short of last means trailing text: "12 7" (a fourth field) or a carriage return
  // refuses the line.
  return result.ec == std::errc() && result.ptr == last;
}

}  // namespace

std::string format_history_line(const std::string& key, const past_bans& bans) {
  return key + " " + std::to_string(bans.count) + " " +
         std::to_string(bans.end) + "\n";
}

bool parse_history_line(const std::string& line, std::string& key,
                        past_bans& bans) {
  const std::string::size_type first = line.find(' ');
  if (first == std::string::npos) return false;
  const std::string::size_type second = line.find(' ', first + 1);
  if (second == std::string::npos) return false;
  const std::string named = line.substr(0, first);
  // A second spelling of one address would become a second map entry, splitting that client's
  // count.
  if (!refused_ban_target(named).empty() || address_key(named) != named)
    return false;
  // Parsed into locals first, so a refused line leaves key and bans untouched.
  uint32_t count = 0;
  int64_t end = 0;
  if (!read_number(line.substr(first + 1, second - first - 1), count) ||
      count == 0 || !read_number(line.substr(second + 1), end))
    return false;
  key = named;
  bans.count = count;
  bans.end = static_cast<time_t>(end);
  return true;
}

std::size_t read_history_file(const std::string& path,
                              std::map<std::string, past_bans>& history,
                              const ban_file_report& report) {
  std::istringstream file(read_existing_file(path, "ban history file"));
  std::size_t number = 0;
  std::string key;
  past_bans bans;
  for (std::string line; std::getline(file, line);) {
    ++number;
    // A line without its line feed is what an append cut short leaves: its
    // last number may have lost digits.
    const bool whole = !file.eof();
    if (whole && parse_history_line(line, key, bans)) {
      history[key] = bans;
      continue;
    }
    const std::string shown =
        line.size() <= 80 ? quoted(line) : quoted(line.substr(0, 80)) + "...";
    report("ban history file " + quoted(path) + ", line " +
           std::to_string(number) + ": " +
           (whole ? "not a line of the history" : "a last line cut short") +
           ", skipped: " + shown);
  }
  // Skipped, empty and replaced lines count too, so this can exceed the number of entries added.
  return number;
}

outcome write_history_file(const std::string& path,
                           const std::map<std::string, past_bans>& history) {
  std::string content;
  for (const auto& [key, bans] : history)
    content += format_history_line(key, bans);
  return replace_file(path, content);
}

}  // namespace dovrik
