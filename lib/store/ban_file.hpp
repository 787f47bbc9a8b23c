// The ban file: one line "<address>-<start>\n" for each active ban, or
// "<address>-<start>-<seconds>\n" for a ban of a length of its own; and one
// line "lifted <key>\n" for each lift made since the file was last
// rewritten, which takes away every ban of that key listed before it.

#ifndef GATEWARDEN_BAN_FILE_HPP_
#define GATEWARDEN_BAN_FILE_HPP_

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "descriptor_io.hpp"
#include "error.hpp"
#include "gatewarden.hpp"

namespace dovrik {

// Returns the line of one ban, line feed included; its length is written
// only when it is given (not -1).
std::string format_ban_line(const _ban& ban);

// Returns the line of a lift of every ban of key (address_key()'s text of
// an address or network), line feed included.
std::string format_lift_line(const std::string& key);

// Reads one line, without its line feed, into ban.  Returns false for a line
// to skip: an empty one or one without a '-'.  The address is the text
// before the first '-'; the start is read from the text after it as strtol()
// reads a base-10 number, so leading blanks and a sign are taken.  A '-' and
// a digit right after the start's digits begin the ban's length in seconds,
// its digits read as far as they go (a length beyond 64 bits is read as the
// largest); without them the length is -1, the manager's ban duration.
// What follows (a carriage return, say) is ignored.
//
// Throws std::invalid_argument when no number follows the '-', and
// std::out_of_range when it does not fit 64 bits.
bool parse_ban_line(const std::string& line, _ban& ban);

// Returns why no ban could have made target, the text before a line's first
// '-', or an empty text when one could: an address literal, or a network in
// CIDR form of min_ipv4_ban_prefix (IPv4) or min_ipv6_ban_prefix (IPv6) bits
// or more, neither of them one that is never banned (never_banned_reason()).
std::string refused_ban_target(const std::string& target);

// Where read_ban_file() reports a line that it skips or changes: one line of
// text each, printable ASCII, naming the file and the line's number and
// showing the line as an error's text does.
using ban_file_report = std::function<void(const std::string&)>;

// Appends the bans listed in the file at path to bans, in file order.  No
// file at path (ENOENT) adds nothing.  Throws std::system_error, its text
// naming path, when a file exists but cannot be opened or read (no right to
// read it, a directory, an I/O error); otherwise throws the types that
// parse_ban_line() throws, with a text that names path, the line's number
// (from 1) and the line: quoted, cut to 80 bytes, with every byte outside
// printable ASCII escaped.
//
// A lift line takes away the bans of its key listed before it, whatever
// their spelling; one whose key refused_ban_target() refuses is skipped and
// reported.  Skips empty lines.  Skips, reporting each through report, a line
// without a '-', a line whose target refused_ban_target() refuses (once its
// start has been read: a bad number throws first), and a last line that has
// neither a line feed nor a number after its '-' (what an append cut short
// leaves), which does not throw.  A start later than now is taken as now,
// and reported.
void read_ban_file(const std::string& path, std::vector<_ban>& bans, time_t now,
                   const ban_file_report& report);

// Returns the whole content of the file at path, or an empty text when
// there is no file there.  Throws std::system_error, its text naming what
// ("ban file") and path, when a file exists but cannot be opened or read.
std::string read_existing_file(const std::string& path, const char* what);

// Throws std::system_error, its text naming path, when no rewrite could
// ever write the ban file at path: the path is empty, its directory is
// missing or not a directory, or neither the directory nor a file already
// at path is writable by the process's effective user (no right, a
// read-only mount).
void check_ban_file_writable(const std::string& path);

// Removes the temporaries that a rewrite of path left behind when its process
// died before renaming them.  A writer holds a lock on its temporary while it
// writes, so a temporary is stale exactly when it can be locked; the process
// id in its name is not looked at.  What is no regular file (a FIFO, a
// directory, a symbolic link) is left alone, without waiting on it.
void remove_stale_temporaries(const std::string& path);

// One rewrite of the ban file at path, written in pieces, so that its
// writer may let others append to the file between them: begin() makes the
// temporary, add() writes a piece to it, sync() flushes what was added,
// commit() writes the last piece, flushes it and renames the temporary over
// path, and sync_directory() then makes the rename durable.  Until commit()
// succeeds, path keeps its old content; a rewrite that ends uncommitted
// removes its temporary.  Where the directory lets no temporary be made,
// the pieces are kept, and commit() rewrites the file in place, as
// write_ban_file() describes.  Each step returns the failure of the system
// call that failed.  Used by one thread at a time.
class ban_file_rewrite {
 public:
  explicit ban_file_rewrite(std::string path);
  ~ban_file_rewrite();
  ban_file_rewrite(const ban_file_rewrite&) = delete;
  ban_file_rewrite& operator=(const ban_file_rewrite&) = delete;
  ban_file_rewrite(ban_file_rewrite&&) = delete;
  ban_file_rewrite& operator=(ban_file_rewrite&&) = delete;

  outcome begin();
  outcome add(const std::string& content);
  outcome sync();
  outcome commit(const std::string& last);
  void sync_directory();

 private:
  const std::string path_;
  std::string temporary_;  // empty when there is none to remove
  file_descriptor file_{-1};
  file_descriptor lock_{-1};
  file_descriptor directory_{-1};
  bool in_place_ = false;
  std::string kept_;  // the pieces of a rewrite in place
};

// Replaces the file at path with the lines of bans.  The new content goes to
// a temporary file in the same directory, locked, written, flushed to disk
// and renamed over path, so a crash or a full disk leaves the old file whole;
// a temporary name that is taken already is skipped.  The new file has the
// old one's mode plus owner read and write.  Where the directory does not let
// the temporary be created, the file is rewritten in place: its space is
// reserved first, so a full disk fails before it changes, but a crash in the
// middle of that rewrite can leave old and new lines mixed.  Returns the
// failure, with that step's error number, when any step before the rename
// fails; the temporary is removed then and path keeps its old content.  Once
// renamed, it succeeds even when the directory cannot be synced.
outcome write_ban_file(const std::string& path, const std::vector<_ban>& bans);

// Adds the lines of bans at the end of the file at path, in one write, their
// space reserved first, so that the cost does not grow with the number of
// bans listed; on success appended holds the file open for
// sync_appended_line().  Returns a failure, leaving the file as it was, when
// there is no file at path, when it is no regular file or does not end with
// a whole line (EINVAL; what a rewrite mends), or when any step fails; the
// caller rewrites the file then.  Only a write that fails and whose undoing
// (ftruncate) fails as well can leave part of the lines at the end.  Safe
// only where write_ban_file() of the same path cannot run at the same time.
outcome append_ban_lines(const std::string& path, const std::vector<_ban>& bans,
                         file_descriptor& appended);

// The same two ways of writing for a file of any lines: content replaces
// the file as write_ban_file() replaces the ban file, and line (line feed
// included, or several) is appended as append_ban_lines() appends.
outcome replace_file(const std::string& path, const std::string& content);
outcome append_line(const std::string& path, const std::string& line,
                    file_descriptor& appended);

// Flushes the lines that an append wrote through appended to disk, and
// closes appended.  Returns the failure of the step that failed: the lines
// may then be in the file or not.  Calls on several threads at once share
// the disk's flushes, and each hears of a failed write-back of its line.
outcome sync_appended_line(file_descriptor& appended);

}  // namespace dovrik

#endif  // GATEWARDEN_BAN_FILE_HPP_
