// What nft's JSON listing of a manager's table ("nft -j list table inet
// gatewarden") shows: which of its four sets are there with which elements,
// and whether its chain drops the packets of each.  nft runs as root, but
// its output is read as any outside text: taken only when every byte of it
// is JSON of the form nft writes.

#ifndef GATEWARDEN_NFT_LISTING_HPP_
#define GATEWARDEN_NFT_LISTING_HPP_

#include <array>
#include <string>
#include <unordered_set>

namespace dovrik {

struct nft_listing {
  struct set_state {
    bool present = false;
    // The chain "input", hooked to input, has a rule "ip saddr @set drop"
    // ("ip6 saddr" for the IPv6 sets).
    bool dropped = false;
    // The elements of the set's family, each an address or a network in
    // network_text()'s spelling.
    std::unordered_set<std::string> elements;
  };
  // By family (IPv6 true) and kind (networks true): banned4, banned4net,
  // banned6, banned6net.
  std::array<std::array<set_state, 2>, 2> sets;
  bool table_present = false;
};

// Reads text, the listing of the table "inet <table>", into listing.
// Objects of other tables and families, of other kinds (maps, counters) and
// members that it has no use for are skipped; so are elements of other
// forms than an address, a network of address and length, or either with a
// timeout (ranges, concatenations), which the library never adds.  Returns
// false, listing then unspecified, when text is not one JSON text, when it
// is not an object {"nftables": [...]} of objects with one member each, or
// when an element of one of the four sets is not an address of the set's
// family (a network in the network sets).  Linear in the length of text.
bool parse_nft_listing(const std::string& text, const std::string& table,
                       nft_listing& listing);

}  // namespace dovrik

#endif  // GATEWARDEN_NFT_LISTING_HPP_
