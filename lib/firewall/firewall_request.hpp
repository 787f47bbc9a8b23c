// The requests that a manager sends gatewarden-firewall, the privileged
// helper that changes the firewall for it, and the helper's replies, in the
// one form that both sides write and read.
//
// A request is one line: words split by single blanks, ended by "\n", of
// lower-case letters, digits, '_', '.', ':' and '/' only:
//
//   table TABLE                  make the table where it is missing
//   ban TABLE TARGET SECONDS...  put each target into its set for its seconds
//   restore TABLE TARGET SECONDS...
//                                add each target that its set lacks, for
//                                its seconds (a manager's start)
//   lift TABLE TARGET...         take the targets' elements away
//   list TABLE                   list the table as JSON
//   cut TARGET...                close the host's TCP connections with them
//
// TABLE passes is_nft_table_name(); a TARGET is an address or a network in
// its one spelling (network_text(): "192.0.2.7", "2001:db8:a::/64"), that
// is_firewall_target() accepts and that holds no address that is never
// banned (never_banned_reason()), nor a loopback address in the form that
// a NAT64 gateway gives it; SECONDS is 1 to nft_longest_timeout in decimal
// without leading zeros.  A request is at most max_request_bytes long.
//
// A reply is a head line, "done LENGTH\n", "refused LENGTH\n" or "failed
// LENGTH\n", and LENGTH bytes: the listing for a done list, nothing for
// another done request, why for a refused one (the request broke the form
// above; nothing was run), what nft or ss said for a failed one.

#ifndef GATEWARDEN_FIREWALL_REQUEST_HPP_
#define GATEWARDEN_FIREWALL_REQUEST_HPP_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dovrik {

// The longest request line, "\n" included.  With the longest IPv6 targets a
// ban request holds about 330,000 of them; a longer one is sent in parts.
constexpr std::size_t max_request_bytes = std::size_t{16} * 1024 * 1024;
// The longest reply text that a manager reads (a listing of some millions
// of elements).
constexpr std::size_t max_reply_bytes = std::size_t{1024} * 1024 * 1024;

enum class firewall_verb { table, ban, lift, list, cut, restore };

struct firewall_target {
  std::string target;
  int64_t seconds = 0;  // ban and restore requests only
};

struct firewall_request {
  firewall_verb verb = firewall_verb::table;
  std::string table;                     // all but cut
  std::vector<firewall_target> targets;  // all but table and list
};

// Whether text is a TARGET as above.
bool is_helper_target(const std::string& text);

// The request lines of request, "\n" ended, each at most max_request_bytes
// long: one, unless its targets need more.  Targets that
// is_helper_target() refuses are left out, seconds outside 1 to
// nft_longest_timeout are brought to the nearer end; no line when request
// has a verb that wants targets and none is left.  request.table must pass
// is_nft_table_name().
std::vector<std::string> encode_request(const firewall_request& request);

// Reads line, one request without its "\n", into request.  Returns false
// with why filled (naming the first word or byte that breaks the form, as
// quoted() shows it) for anything but a request of the form above.
bool decode_request(const std::string& line, firewall_request& request,
                    std::string& why);

enum class reply_status { done, refused, failed };

// The head line of a reply of status with text of length bytes.
std::string reply_head(reply_status status, std::size_t length);

// Reads head, a reply's head line without its "\n".  Returns false for
// anything but "done", "refused" or "failed", one blank and a length of at
// most max_reply_bytes in decimal without leading zeros.
bool decode_reply_head(const std::string& head, reply_status& status,
                       std::size_t& length);

}  // namespace dovrik

#endif  // GATEWARDEN_FIREWALL_REQUEST_HPP_
