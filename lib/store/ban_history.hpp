// The record of past bans that makes a repeat offender's bans longer: for
// each client banned within the memory, how many bans it has had in a row
// and when the last of them ends.  Kept beside the ban file in a file of
// lines "<key> <bans> <end>\n": the client's key (address_key() of the
// address or network banned), the count, and the end in seconds since the
// epoch.  Lines are appended as bans are made; a later line of a key stands
// for it, and a rewrite keeps one line per key.

#ifndef GATEWARDEN_BAN_HISTORY_HPP_
#define GATEWARDEN_BAN_HISTORY_HPP_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "error.hpp"
#include "store/ban_file.hpp"

namespace dovrik {

struct past_bans {
  uint32_t count = 0;  // the bans in a row, 1 for the first
  time_t end = 0;      // when the last of them ends
};

// The past bans by the client's key, with what the manager knows of their
// file.
struct ban_history {
  std::map<std::string, past_bans> entries;
  std::size_t lines = 0;  // in the file, counting the ones replaced since
  bool in_step = false;   // whether the file lists exactly entries
};

// Returns the line of key, line feed included.
std::string format_history_line(const std::string& key, const past_bans& bans);

// Reads one line, without its line feed: three fields split by one space
// each, a key that names an address or a network that a ban could have made
// (refused_ban_target() takes it) in address_key()'s spelling, a count of 1
// to 4294967295 and an end, each a decimal number without a sign but a '-'
// before a negative end.  Returns false for any other line.
bool parse_history_line(const std::string& line, std::string& key,
                        past_bans& bans);

// Adds the lines of the file at path to history, a later line of a key
// replacing an earlier one, and returns how many lines it read.  No file at
// path adds nothing.  Skips each line that parse_history_line() refuses
// (a hand's edit), and a last line without a line feed (what a crash within
// an append leaves), reporting it through report as read_ban_file() does.
// Throws std::system_error, its text naming path, when a file exists but cannot
// be opened or read.
std::size_t read_history_file(const std::string& path,
                              std::map<std::string, past_bans>& history,
                              const ban_file_report& report);

// Replaces the file at path with one line for each entry of history, as
// replace_file() does: crash-safe.
outcome write_history_file(const std::string& path,
                           const std::map<std::string, past_bans>& history);

}  // namespace dovrik

#endif  // GATEWARDEN_BAN_HISTORY_HPP_
