/*
 * Writes and reads the line protocol between the manager and its privileged helper, with the same
 * word tables and target test for both directions. Encoding leaves out targets that the form does
 * not allow and adjusts their seconds, splitting long requests into several lines; decoding
 * changes nothing and refuses the whole line at the first breach it finds. Reply heads, which
 * travel the other way, carry a status word and the length of the text that follows.
 */
#include "firewall/firewall_request.hpp"

#include <algorithm>

#include "address.hpp"
#include "firewall/nft_commands.hpp"
#include "quoted.hpp"

namespace dovrik {

namespace {

// How much of a refused word a reply shows.
constexpr std::size_t shown_bytes = 64;

// In the order of firewall_verb: word_of() uses the verb's value as the index and decode_request()
// casts the index back, so "lift" at 2 is firewall_verb::lift. A new verb needs the same place in
// both.
const char* const verb_words[] = {"table", "ban", "lift",
                                  "list",  "cut", "restore"};
// In the order of reply_status, for the same reason.
const char* const status_words[] = {"done", "refused", "failed"};

const char* word_of(firewall_verb verb) {
  return verb_words[static_cast<int>(verb)];
}

bool takes_targets(firewall_verb verb) {
  return verb != firewall_verb::table && verb != firewall_verb::list;
}

bool takes_seconds(firewall_verb verb) {
  return verb == firewall_verb::ban || verb == firewall_verb::restore;
}

bool is_request_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '/';
}

std::string shown(const std::string& word) {
  return quoted(word.size() > shown_bytes ? word.substr(0, shown_bytes) + "..."
                                          : word);
}

// Reads a decimal number of 1 to max_digits digits without a leading zero.
bool read_decimal(const std::string& text, std::size_t max_digits,
                  uint64_t& value) {
  // The test for a leading zero rules out "0" itself, so a caller that allows zero checks for it
  // apart. The callers' limits of 8 and 10 digits keep value far from overflow.
  if (text.empty() || text.size() > max_digits || text[0] == '0') return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool read_seconds(const std::string& text, int64_t& seconds) {
  uint64_t value = 0;
  if (!read_decimal(text, 8, value) ||
      value > static_cast<uint64_t>(nft_longest_timeout))
    return false;
  seconds = static_cast<int64_t>(value);
  return true;
}

// The words of line; false when a blank starts or ends it or follows one.
bool split_words(const std::string& line, std::vector<std::string>& words) {
  std::string::size_type start = 0;
  for (;;) {
    // At the last word blank is npos and substr() takes the rest. An empty line, or two blanks in
    // a row, gives an empty word and so false.
    const std::string::size_type blank = line.find(' ', start);
    const std::string word = line.substr(start, blank - start);
    if (word.empty()) return false;
    words.push_back(word);
    if (blank == std::string::npos) return true;
    start = blank + 1;
  }
}

bool refuse(std::string& why, const std::string& reason) {
  why = reason;
  return false;
}

}  // namespace

bool is_helper_target(const std::string& text) {
  // 127.0.0.0/8, which overlaps() also finds in its mapped and NAT64 forms.
  static const ip_network loopback4{false, {127}, 8};
  ip_network network;
  // parse_network() must come before the tests that use network. Comparing the network printed
  // back with text lets one spelling through: "2001:DB8::1" is refused where "2001:db8::1" passes.
  return is_firewall_target(text) && parse_network(text, network) &&
         network_text(network) == text && !is_never_banned(network) &&
         !overlaps(network, loopback4);
}

std::vector<std::string> encode_request(const firewall_request& request) {
  std::string head = word_of(request.verb);
  if (request.verb != firewall_verb::cut) head += " " + request.table;
  if (!takes_targets(request.verb)) return {head + "\n"};
  std::vector<std::string> lines;
  std::string line = head;
  for (const firewall_target& target : request.targets) {
    if (!is_helper_target(target.target)) continue;
    std::string word = " " + target.target;
    // Brought into range because decode_request() refuses a whole line for one timeout outside it:
    // a ban with 0 seconds left goes out with 1.
    if (takes_seconds(request.verb))
      word += " " + std::to_string(std::clamp<int64_t>(target.seconds, 1,
                                                       nft_longest_timeout));
    // The 1 is for the "\n". A word holds a target with its seconds, so a split never parts the
    // two, and the first test keeps a head without targets from being sent.
    if (line.size() > head.size() &&
        line.size() + word.size() + 1 > max_request_bytes) {
      lines.push_back(line + "\n");
      line = head;
    }
    line += word;
  }
  // When no target was fit to send, line is still the bare head and lines stays empty, which
  // firewall_helper::call() answers as refused.
  if (line.size() > head.size()) lines.push_back(line + "\n");
  return lines;
}

bool decode_request(const std::string& line, firewall_request& request,
                    std::string& why) {
  if (line.size() + 1 > max_request_bytes)
    return refuse(why, "the request is longer than " +
                           std::to_string(max_request_bytes) + " bytes");
  const auto bad = std::find_if_not(line.begin(), line.end(), is_request_byte);
  if (bad != line.end() && *bad != ' ')
    return refuse(why, "the request holds the byte " +
                           quoted(std::string(1, *bad)) + " at " +
                           std::to_string(bad - line.begin()));
  std::vector<std::string> words;
  if (!split_words(line, words))
    return refuse(why, "the request is empty or has a blank too many");
  const auto verb =
      std::find(std::begin(verb_words), std::end(verb_words), words[0]);
  if (verb == std::end(verb_words))
    return refuse(why, "no such request: " + shown(words[0]));
  // Filled apart from request, which stays as it was unless the whole line passes.
  firewall_request read;
  read.verb = static_cast<firewall_verb>(verb - std::begin(verb_words));
  std::size_t next = 1;
  if (read.verb != firewall_verb::cut) {
    if (words.size() < 2 || !is_nft_table_name(words[1]))
      return refuse(why, "not a table of the library: " +
                             shown(words.size() < 2 ? "" : words[1]));
    read.table = words[1];
    next = 2;
  }
  const bool wants_targets = takes_targets(read.verb);
  if (!wants_targets && words.size() > next)
    return refuse(why, std::string(word_of(read.verb)) +
                           " takes a table alone, not " + shown(words[next]));
  if (wants_targets && words.size() == next)
    return refuse(why, std::string(word_of(read.verb)) + " names no target");
  const std::size_t step = takes_seconds(read.verb) ? 2 : 1;
  if ((words.size() - next) % step != 0)
    return refuse(why, "a target without its seconds: " + shown(words.back()));
  for (std::size_t i = next; i < words.size(); i += step) {
    firewall_target target{words[i], 0};
    if (!is_helper_target(target.target))
      return refuse(why, "not an address or network that may be banned: " +
                             shown(target.target));
    if (step == 2 && !read_seconds(words[i + 1], target.seconds))
      return refuse(why, "not a timeout of 1 to " +
                             std::to_string(nft_longest_timeout) +
                             " seconds: " + shown(words[i + 1]));
    read.targets.push_back(std::move(target));
  }
  request = std::move(read);
  return true;
}

std::string reply_head(reply_status status, std::size_t length) {
  return std::string(status_words[static_cast<int>(status)]) + " " +
         std::to_string(length) + "\n";
}

bool decode_reply_head(const std::string& head, reply_status& status,
                       std::size_t& length) {
  const std::string::size_type blank = head.find(' ');
  if (blank == std::string::npos) return false;
  const auto word = std::find(std::begin(status_words), std::end(status_words),
                              head.substr(0, blank));
  uint64_t value = 0;
  const std::string digits = head.substr(blank + 1);
  // Zero, the length of an empty text, is tested apart since read_decimal() refuses it. Ten digits
  // can exceed max_reply_bytes, hence the last test, which bounds what exchange() waits for: "done
  // 1073741824" passes, "done 1073741825" does not.
  if (word == std::end(status_words) ||
      !(digits == "0" || read_decimal(digits, 10, value)) ||
      value > max_reply_bytes)
    return false;
  status = static_cast<reply_status>(word - std::begin(status_words));
  length = static_cast<std::size_t>(value);
  return true;
}

}  // namespace dovrik
