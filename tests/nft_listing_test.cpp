// The reading of nft's JSON listing of the library's table: what it finds
// in nft's own output (the sets, their elements in each form nft writes, the
// chain's drops), what it passes over (other tables, other rules, forms of
// element the library never adds), and the texts it refuses whole: anything
// that is not strictly JSON, or not of the listing's form, or an element of
// the library's sets that is no address.

#include "firewall/nft_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "firewall/json_reader.hpp"

namespace gatewarden_test {
namespace {

using dovrik::nft_listing;

// What "nft -j list table inet gatewarden" printed (nftables 1.0.6) for the
// library's table with elements of each form, 192.0.2.3 added by hand
// without a timeout.
const std::string real_listing =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}, )"
    R"({"table": {"family": "inet", "name": "gatewarden", "handle": 3}}, )"
    R"({"set": {"family": "inet", "name": "banned4", "table": "gatewarden", "type": "ipv4_addr", "handle": 1, "flags": ["timeout"], "elem": [{"elem": {"val": "192.0.2.1", "timeout": 60, "expires": 59}}, {"elem": {"val": "192.0.2.2", "timeout": 3600, "expires": 3599}}, "192.0.2.3"]}}, )"
    R"({"set": {"family": "inet", "name": "banned6", "table": "gatewarden", "type": "ipv6_addr", "handle": 2, "flags": ["timeout"], "elem": [{"elem": {"val": "2001:db8::1", "timeout": 99999999, "expires": 99999998}}]}}, )"
    R"({"set": {"family": "inet", "name": "banned4net", "table": "gatewarden", "type": "ipv4_addr", "handle": 3, "flags": ["interval", "timeout"], "elem": [{"elem": {"val": {"prefix": {"addr": "198.51.100.0", "len": 24}}, "timeout": 60, "expires": 59}}]}}, )"
    R"({"set": {"family": "inet", "name": "banned6net", "table": "gatewarden", "type": "ipv6_addr", "handle": 4, "flags": ["interval", "timeout"], "elem": [{"elem": {"val": {"prefix": {"addr": "2001:db8:a::", "len": 64}}, "timeout": 5, "expires": 4}}]}}, )"
    R"({"chain": {"family": "inet", "table": "gatewarden", "name": "input", "handle": 5, "type": "filter", "hook": "input", "prio": -10, "policy": "accept"}}, )"
    R"({"rule": {"family": "inet", "table": "gatewarden", "chain": "input", "handle": 6, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@banned4"}}, {"drop": null}]}}, )"
    R"({"rule": {"family": "inet", "table": "gatewarden", "chain": "input", "handle": 7, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "saddr"}}, "right": "@banned6"}}, {"drop": null}]}}, )"
    R"({"rule": {"family": "inet", "table": "gatewarden", "chain": "input", "handle": 8, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@banned4net"}}, {"drop": null}]}}, )"
    R"({"rule": {"family": "inet", "table": "gatewarden", "chain": "input", "handle": 9, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "saddr"}}, "right": "@banned6net"}}, {"drop": null}]}}]})"
    "\n";

// Swaps only the first occurrence of from. The text is taken by value, so real_listing itself
// stays as it is for the other cases. A from that is not there counts as a failure instead of
// passing silently: without that check, a typing slip in a case would hand the unedited listing to
// the parser, and a case that expects the usual elements would pass without testing anything.
std::string replaced(std::string text, const std::string& from,
                     const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The listing with one more object after the table's.
std::string with_object(const std::string& object) {
  // The two closing braces in the search text single out the table's object. The set banned4net
  // has handle 3 as well, but a comma follows it there. The new object therefore lands between the
  // table and the first set, with its own comma after it.
  return replaced(real_listing, R"("handle": 3}}, )",
                  R"("handle": 3}}, )" + object + ", ");
}

std::vector<std::string> sorted(
    const std::unordered_set<std::string>& elements) {
  std::vector<std::string> list(elements.begin(), elements.end());
  std::sort(list.begin(), list.end());
  return list;
}

// In sets the first index is the family (0 for IPv4, 1 for IPv6) and the second the kind (0 for
// single addresses, 1 for networks). So banned4 is sets[0][0] and banned6net is sets[1][1].
TEST(NftListing, ReadsTheSetsTheirElementsAndTheChainsDropsFromNftsOutput) {
  nft_listing listing;
  ASSERT_TRUE(dovrik::parse_nft_listing(real_listing, "gatewarden", listing));
  EXPECT_TRUE(listing.table_present);
  for (const auto& family : listing.sets)
    for (const nft_listing::set_state& set : family) {
      EXPECT_TRUE(set.present);
      EXPECT_TRUE(set.dropped);
    }
  // The first two come from objects with a timeout, the third from a plain string: both forms end
  // up as the bare address.
  EXPECT_EQ(sorted(listing.sets[0][0].elements),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(sorted(listing.sets[1][0].elements),
            std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(sorted(listing.sets[0][1].elements),
            std::vector<std::string>{"198.51.100.0/24"});
  EXPECT_EQ(sorted(listing.sets[1][1].elements),
            std::vector<std::string>{"2001:db8:a::/64"});
}

// A table that stands without its sets is a successful reading, not a refusal: the caller learns
// what is missing from the present and dropped flags.
TEST(NftListing, ATableWithoutSetsOrRulesShowsThemMissing) {
  nft_listing listing;
  const std::string bare =
      R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}}, )"
      R"({"table": {"family": "inet", "name": "gatewarden", "handle": 4}}]})";
  ASSERT_TRUE(dovrik::parse_nft_listing(bare, "gatewarden", listing));
  EXPECT_TRUE(listing.table_present);
  EXPECT_FALSE(listing.sets[0][0].present);

  // "nft flush table" empties the chain and keeps the elements.
  std::string flushed = real_listing;
  // The cut starts at the comma before the first rule, so no trailing comma is left behind, which
  // the parser would refuse. The "]}" then closes the "nftables" array and the outer object again.
  flushed = flushed.substr(0, flushed.find(R"(, {"rule")")) + "]}";
  ASSERT_TRUE(dovrik::parse_nft_listing(flushed, "gatewarden", listing));
  EXPECT_TRUE(listing.sets[0][0].present);
  // present and dropped are independent: the set and its three elements are still there, but with
  // no rule naming @banned4 nothing drops them.
  EXPECT_FALSE(listing.sets[0][0].dropped);
  EXPECT_EQ(listing.sets[0][0].elements.size(), 3u);
}

// One listing that must be accepted, with the state it must leave in banned4. The texts are
// real_listing with one edit each.
struct passed_over_case {
  const char* name;
  std::string text;
  // banned4's elements afterwards, and whether the chain drops banned4's.
  std::vector<std::string> banned4;
  bool banned4_dropped;
};

class NftListingPassesOver : public testing::TestWithParam<passed_over_case> {};

TEST_P(NftListingPassesOver, WhatIsNotTheLibrarys) {
  nft_listing listing;
  // Foreign content must be skipped, not refused, so the parse has to succeed before the state of
  // banned4 means anything.
  ASSERT_TRUE(dovrik::parse_nft_listing(GetParam().text, "gatewarden", listing))
      << GetParam().text;
  EXPECT_EQ(sorted(listing.sets[0][0].elements), GetParam().banned4);
  EXPECT_EQ(listing.sets[0][0].dropped, GetParam().banned4_dropped);
}

// The elements banned4 has in real_listing, already in the order that sorted() gives, since the
// two are compared as vectors.
const std::vector<std::string> listed4{"192.0.2.1", "192.0.2.2", "192.0.2.3"};

INSTANTIATE_TEST_SUITE_P(
    Cases, NftListingPassesOver,
    testing::Values(
        passed_over_case{
            "ASetOfAnotherTable",
            with_object(
                R"({"set": {"family": "inet", "name": "banned4", "table": "neighbour", "elem": ["198.51.100.7"]}})"),
            listed4, true},
        passed_over_case{
            "ASetOfAnotherFamily",
            with_object(
                R"({"set": {"family": "ip", "name": "banned4", "table": "gatewarden", "elem": ["198.51.100.7"]}})"),
            listed4, true},
        passed_over_case{
            "ALoopbackAcceptAndACounter",
            with_object(
                R"({"rule": {"family": "inet", "table": "gatewarden", "chain": "input", "handle": 10, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iif"}}, "right": "lo"}}, {"accept": null}]}}, {"counter": {"family": "inet", "name": "c", "table": "gatewarden", "packets": 0, "bytes": 0}})"),
            listed4, true},
        passed_over_case{
            "ElementsOfOtherFormsAndOfAnotherFamily",
            replaced(
                real_listing, R"("192.0.2.3"]})",
                R"("192.0.2.3", {"range": ["192.0.2.8", "192.0.2.9"]}, {"elem": {"val": {"concat": ["192.0.2.10", 22]}, "comment": "by \"hand\" \u00e9\u0041 \ud83d\ude00 é"}}, "2001:db8::11"]})"),
            listed4, true},
        passed_over_case{
            "ADropOfAnotherMatch",
            replaced(
                real_listing,
                R"("op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@banned4")",
                R"("op": "!=", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@banned4")"),
            listed4, false},
        passed_over_case{
            "ADropInAnotherChain",
            replaced(real_listing, R"("chain": "input", "handle": 6)",
                     R"("chain": "forward", "handle": 6)"),
            listed4, false},
        passed_over_case{"AChainThatHooksNothing",
                         replaced(real_listing, R"("hook": "input", )", ""),
                         listed4, false}),
    [](const testing::TestParamInfo<passed_over_case>& info) {
      // GoogleTest makes this the end of the test's name, so each name must be unique within the
      // suite and consist of letters, digits and underscores only.
      return std::string(info.param.name);
    });

struct refused_case {
  const char* name;
  std::string text;
};

class NftListingRefuses : public testing::TestWithParam<refused_case> {};

// Only the return value is checked; what a refused text leaves in the listing is not laid down
// here.
TEST_P(NftListingRefuses, TheWholeText) {
  nft_listing listing;
  EXPECT_FALSE(
      dovrik::parse_nft_listing(GetParam().text, "gatewarden", listing));
}

// Counts only the arrays below "map". Three more levels enclose them: the outer object, the
// "nftables" array and the item itself. The depth must be at least 1, since 0 would leave no value
// after the colon, and the text would be refused for that instead.
std::string nested(int depth) {
  return with_object(R"({"map": )" + std::string(depth, '[') +
                     std::string(depth, ']') + "}");
}

// Some of these are valid JSON and fail on form alone, such as an item of two members or a "len"
// of 240, more than the 32 bits of an IPv4 address. The NUL is built with std::string(1, '\0')
// because appending the literal "\0" would add nothing. In the two UTF-8 cases the byte escapes
// end before "ter" only because t is no hexadecimal digit; a replacement starting with a to f
// would be swallowed by the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, NftListingRefuses,
    testing::Values(
        refused_case{"Empty", ""},
        refused_case{"CutShort",
                     real_listing.substr(0, real_listing.size() / 2)},
        refused_case{"SomethingAfterIt", real_listing + "{}"},
        refused_case{"ANulAfterIt", real_listing + std::string(1, '\0')},
        refused_case{"ATrailingCommaInAnArray",
                     replaced(real_listing, R"(null}]}}]})", R"(null}]}},]})")},
        refused_case{
            "ATrailingCommaInAnObject",
            replaced(real_listing, R"("handle": 3}})", R"("handle": 3,}})")},
        refused_case{"AnItemOfTwoMembers",
                     replaced(real_listing, R"("handle": 3}})",
                              R"("handle": 3}, "x": 1})")},
        refused_case{"AnotherTopLevelKey",
                     replaced(real_listing, R"({"nftables")", R"({"nft")")},
        refused_case{
            "AnElementThatIsNoAddress",
            replaced(real_listing, R"("192.0.2.3")", R"("192.0.2.256")")},
        refused_case{
            "AnElementThatIsAHostName",
            replaced(real_listing, R"("192.0.2.3")", R"("example.com")")},
        refused_case{"APrefixOfNoLength",
                     replaced(real_listing, R"("len": 24)", R"("len": 240)")},
        refused_case{"ALeadingZero",
                     replaced(real_listing, R"("len": 24)", R"("len": 024)")},
        refused_case{"ADropThatIsNotNull",
                     replaced(real_listing, R"({"drop": null}]}}, )",
                              R"({"drop": nul}]}}, )")},
        refused_case{"AControlByteInAString",
                     replaced(real_listing, "Lester", "Les\nter")},
        refused_case{"ABadEscape",
                     replaced(real_listing, "Lester", "Les\\xter")},
        refused_case{"AByteThatIsNoUtf8",
                     replaced(real_listing, "Lester", "Les\xc0\xafter")},
        refused_case{"ASurrogateInUtf8",
                     replaced(real_listing, "Lester", "Les\xed\xa0\x80ter")},
        refused_case{"SingleQuotes",
                     replaced(real_listing, R"("192.0.2.3")", "'192.0.2.3'")},
        refused_case{"NestedTooDeep",
                     nested(dovrik::json_reader::max_depth + 1)}),
    [](const testing::TestParamInfo<refused_case>& info) {
      return std::string(info.param.name);
    });

// The counterpart of NestedTooDeep, one level below max_depth where that case is one above. It
// shows that the refusal there comes from the depth and not from the unknown key "map".
TEST(NftListing, NestingUpToTheLimitIsRead) {
  nft_listing listing;
  EXPECT_TRUE(dovrik::parse_nft_listing(
      nested(dovrik::json_reader::max_depth - 1), "gatewarden", listing));
}

// The limit is INT64_MAX: 9223372036854775807 is read and the next number refused, not wrapped
// round. A fraction or an exponent makes the whole number fail, so "1.5" is not read as 1. "01"
// does give 0, and what follows is left to the caller: in the listing case ALeadingZero, the "24"
// after the 0 stands where a comma or a brace must come.
TEST(JsonReader, ReadsCountsOfSixtyThreeBitsAndNoOtherNumber) {
  const struct {
    const char* text;
    bool read;
    int64_t value;
  } cases[] = {{"0", true, 0},
               {"9223372036854775807", true, INT64_MAX},
               {"9223372036854775808", false, 0},
               {"-1", false, 0},
               {"1.5", false, 0},
               {"1e3", false, 0},
               {"01", true, 0}};  // the reader stops after the 0
  for (const auto& one : cases) {
    // A named string, so that the text outlives the reader made on it.
    const std::string text = one.text;
    dovrik::json_reader reader(text);
    // No case expects -7, so a reader that reports success without storing a value is caught.
    // After a refusal the value is not looked at.
    int64_t value = -7;
    EXPECT_EQ(reader.read_count(value), one.read) << one.text;
    if (one.read) {
      EXPECT_EQ(value, one.value) << one.text;
    }
  }
}

}  // namespace
}  // namespace gatewarden_test
