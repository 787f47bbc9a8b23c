// Any bytes as nft's JSON listing of the library's table: reading them never
// fails but by returning false, and what a reading that succeeds gives holds
// only what the library's commands could name: each element of a set an
// address or network of the set's family and kind, in its one spelling, and
// none in a set that is not there.  A text that the reader takes stays taken
// with white space around it, and is refused with its last byte cut off
// unless that byte was white space.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "address.hpp"
#include "firewall/nft_listing.hpp"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_nft_listing: %s\n", what);
  abort();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  dovrik::nft_listing listing;
  if (!dovrik::parse_nft_listing(text, "gatewarden", listing)) return 0;
  for (const bool ipv6 : {false, true}) {
    for (const bool network : {false, true}) {
      const dovrik::nft_listing::set_state& set = listing.sets[ipv6][network];
      check(set.present || set.elements.empty(),
            "elements of a set that is not there");
      for (const std::string& element : set.elements) {
        dovrik::ip_network parsed;
        check(dovrik::parse_network(element, parsed),
              "an element that is no address");
        check(dovrik::network_text(parsed) == element,
              "an element not in its one spelling");
        check(parsed.ipv6 == ipv6, "an element of the other family");
        check((parsed.prefix != (ipv6 ? 128u : 32u)) == network,
              "an address among networks or a network among addresses");
      }
    }
  }
  dovrik::nft_listing again;
  check(dovrik::parse_nft_listing(" \n" + text + "\r\t", "gatewarden", again),
        "white space around a listing makes it unreadable");
  if (!text.empty() && !is_space(text.back()))
    check(!dovrik::parse_nft_listing(text.substr(0, text.size() - 1),
                                     "gatewarden", again),
          "a listing cut short is still read");
  return 0;
}
