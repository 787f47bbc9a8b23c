/*
 * Hands the messages of matching journal entries to a line handler, and remembers the cursor of
 * the last entry taken so that a later run can go on after it. The constructor opens, filters and
 * places the journal without throwing; problems go to error_, and read() then steps forward from
 * that place.
 */
#include "journal_source.hpp"

#include <systemd/sd-journal.h>

#include <cstring>
#include <system_error>

namespace gatewardend {

namespace {

// sd-journal returns errors as negative errno values, hence the minus sign.
std::string failure(const char* what, int error) {
  return std::string(what) + ": " + std::generic_category().message(-error);
}

}  // namespace

journal_source::journal_source(
    const std::vector<std::pair<std::string, std::string>>& matches,
    const std::string& directory, const std::string& cursor) {
  const int opened =
      directory.empty()
          ? sd_journal_open(&journal_, SD_JOURNAL_LOCAL_ONLY)
          : sd_journal_open_directory(&journal_, directory.c_str(), 0);
  if (opened < 0) {
    journal_ = nullptr;
    error_ = failure("cannot open the journal", opened);
    return;
  }
  // sd-journal joins matches of one field with OR and of different fields
  // with AND.
  for (const auto& [field, value] : matches) {
    std::string match = field;
    match += '=';
    match += value;
    const int added =
        sd_journal_add_match(journal_, match.data(), match.size());
    if (added < 0) {
      error_ = failure("cannot match the journal", added);
      return;
    }
  }
  bool placed = false;
  if (!cursor.empty()) {
    // Seeking can land on a neighbour when the entry is gone, so the entry reached is compared
    // with the cursor. Having stepped onto it, the next read starts with the one after.
    placed = sd_journal_seek_cursor(journal_, cursor.c_str()) >= 0 &&
             sd_journal_next(journal_) > 0 &&
             sd_journal_test_cursor(journal_, cursor.c_str()) > 0;
    if (placed)
      cursor_ = cursor;
    else
      error_ = "the saved journal cursor is gone; starting at the end";
  }
  if (!placed) {
    // The last entry is history: the next read starts after it.
    sd_journal_seek_tail(journal_);
    sd_journal_previous(journal_);
  }
  fd_ = sd_journal_get_fd(journal_);
  if (fd_ < 0) error_ = failure("cannot wait on the journal", fd_);
}

journal_source::~journal_source() {
  if (journal_ != nullptr) sd_journal_close(journal_);
}

bool journal_source::read(const file_source::line_handler& handle,
                          std::size_t budget) {
  if (journal_ == nullptr) return false;
  // Takes in the pending change events, without which the descriptor would stay readable and poll
  // would keep returning.
  sd_journal_process(journal_);
  for (; budget > 0; --budget) {
    const int next = sd_journal_next(journal_);
    if (next < 0) {
      error_ = failure("cannot read the journal", next);
      return false;
    }
    if (next == 0) return false;
    const void* data = nullptr;
    std::size_t size = 0;
    // An entry without a message hands on nothing, but its cursor is still taken below.
    if (sd_journal_get_data(journal_, "MESSAGE", &data, &size) >= 0 &&
        size >= 8) {
      const std::string_view message(static_cast<const char*>(data) + 8,
                                     size - 8);  // past "MESSAGE="
      if (message.size() > max_line_bytes)
        ++long_lines_;
      else
        handle(message);
    }
    char* position = nullptr;
    if (sd_journal_get_cursor(journal_, &position) >= 0) {
      cursor_ = position;
      std::free(position);
    }
  }
  // The budget ran out before the journal did, so there may be more.
  return true;
}

}  // namespace gatewardend
