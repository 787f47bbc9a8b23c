// Any bytes as what clients send to gatewardend's report socket: the first
// byte gives the size of each read, the rest is the stream.  Each reply is
// one printable line: "ok", "yes" or "no" for a request that the manager
// was asked, with an address literal without zone that the line names after
// its verb, or "error <reason>" for a line that asked nothing; "yes" and "no"
// are what the manager answered.  There is one reply for each whole line,
// and one more when the rest grows longer than a line may be; and as long
// as no line is longer than that, the reads' sizes change no reply.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "address.hpp"
#include "report_socket.hpp"

namespace {

void check(bool condition, const char* what, const std::string& text) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_report_request: %s (%zu bytes)\n", what,
               text.size());
  std::abort();
}

struct asked {
  std::string verb;
  std::string address;
  bool answer = false;
};

// The replies to stream read chunk bytes at a time, until the end or until
// the client is to be closed; what the manager was asked, in order.
struct served {
  std::vector<std::string> replies;
  std::vector<asked> requests;
  bool closed = false;
};

served serve(const std::string& stream, std::size_t chunk) {
  served result;
  const auto action = [&result](const char* verb) {
    return [&result, verb](const std::string& address) {
      // The manager's answer to "banned": yes for every other request.
      const bool answer = result.requests.size() % 2 == 0;
      result.requests.push_back({verb, address, answer});
      return answer;
    };
  };
  const gatewardend::report_actions actions{action("fail"), action("unfail"),
                                            action("banned")};
  std::string requests;
  std::string replies;
  for (std::size_t at = 0; at < stream.size() && !result.closed; at += chunk) {
    requests.append(stream, at, chunk);
    result.closed = !gatewardend::answer_reports(requests, replies, actions);
    check(result.closed ||
              (requests.find('\n') == std::string::npos &&
               requests.size() <= gatewardend::report_line_max_bytes + 1),
          "a whole line or too long a rest left unanswered", stream);
  }
  check(replies.empty() || replies.back() == '\n',
        "a reply without its line feed", stream);
  std::string::size_type start = 0;
  while (start < replies.size()) {
    const std::string::size_type end = replies.find('\n', start);
    result.replies.push_back(replies.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// Whether a line of the stream is longer than a request may be.
bool has_long_line(const std::string& stream) {
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = stream.find('\n', start);
    std::string line = stream.substr(start, end - start);
    if (end != std::string::npos && !line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.size() > gatewardend::report_line_max_bytes) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

void check_replies(const served& result, const std::string& stream) {
  std::size_t asked_next = 0;
  std::string::size_type line_start = 0;
  for (std::size_t i = 0; i < result.replies.size(); ++i) {
    const std::string& reply = result.replies[i];
    for (const char c : reply)
      check(c >= 0x20 && c < 0x7f, "a reply with an unprintable byte", stream);
    const bool last = i + 1 == result.replies.size();
    if (last && result.closed) {
      check(reply == "error the line is too long",
            "a client closed for another reason", stream);
      break;
    }
    const std::string::size_type line_end = stream.find('\n', line_start);
    check(line_end != std::string::npos, "a reply to no whole line", stream);
    std::string line = stream.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (reply.compare(0, 6, "error ") == 0) {
      check(reply.size() > 6, "an error without a reason", stream);
      continue;
    }
    check(asked_next < result.requests.size(),
          "a reply for which the manager was not asked", stream);
    const asked& request = result.requests[asked_next++];
    check(reply == (request.verb == std::string("banned")
                        ? (request.answer ? "yes" : "no")
                        : "ok"),
          "a reply that is not the manager's answer", stream);
    check(dovrik::is_ip_literal(request.address) &&
              request.address.find('%') == std::string::npos,
          "the manager asked about no address literal", stream);
    const std::string named = line.substr(request.verb.size() + 1);
    check(line.compare(0, request.verb.size() + 1, request.verb + " ") == 0 &&
              dovrik::without_zone(named) == request.address,
          "the manager asked about what the line did not name", stream);
  }
  check(asked_next == result.requests.size(),
        "the manager was asked without a reply", stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 32 + 1;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const served chunked = serve(stream, chunk);
  check_replies(chunked, stream);
  const served whole = serve(stream, stream.size() + 1);
  check_replies(whole, stream);
  std::size_t lines = 0;
  for (const char c : stream) lines += c == '\n' ? 1 : 0;
  check(whole.replies.size() == lines + (whole.closed ? 1 : 0),
        "not one reply for each line", stream);
  if (!has_long_line(stream))
    check(chunked.replies == whole.replies && !chunked.closed && !whole.closed,
          "the reads' sizes changed the replies", stream);
  return 0;
}
