// add_white_list takes one address, a vector of addresses or a braced list.
// Which form a call reaches is checked by the compiler: with the single and
// the vector form alone, a braced list of one or two string literals fits
// both (two literals in braces also fit std::string's iterator-pair
// constructor), and the call does not compile.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "fake_firewall.hpp"
#include "gatewarden.hpp"

namespace {

using single = const std::string&;
using sequence = const std::vector<std::string>&;
using braced = std::initializer_list<std::string>;

// One form of add_white_list with the parameter type of a form that
// dovrik::gatewarden declares, answering which form a call reached.
template <class Parameter>
struct reached {};

template <class Parameter>
struct one_form {
  // Taking the address of the form with this parameter type compiles only
  // where dovrik::gatewarden declares it.
  using declared =
      decltype(static_cast<void (dovrik::gatewarden::*)(Parameter)>(
          &dovrik::gatewarden::add_white_list));
  static_assert(std::is_member_function_pointer_v<declared>);
  reached<Parameter> add_white_list(Parameter);
};

template <class... Parameters>
struct forms : one_form<Parameters>... {
  using one_form<Parameters>::add_white_list...;
};

using declared_forms = forms<single, sequence, braced>;
using forms_without_braced = forms<single, sequence>;

// Each call below makes one call on what it is handed, and can be invoked
// only where that call compiles; its result is the form reached.
struct no_address {
  template <class Target>
  auto operator()(Target& to) const -> decltype(to.add_white_list({}));
};
struct one_address {
  template <class Target>
  auto operator()(Target& to) const
      -> decltype(to.add_white_list({"192.0.2.1"}));
};
struct two_addresses {
  template <class Target>
  auto operator()(Target& to) const
      -> decltype(to.add_white_list({"192.0.2.1", "::1"}));
};
struct three_addresses {
  template <class Target>
  auto operator()(Target& to) const
      -> decltype(to.add_white_list({"192.0.2.1", "::1", "192.0.2.3"}));
};
struct a_vector {
  template <class Target>
  auto operator()(Target& to) const
      -> decltype(to.add_white_list(std::vector<std::string>{"192.0.2.1"}));
};
struct one_text {
  template <class Target>
  auto operator()(Target& to) const -> decltype(to.add_white_list("a"));
};

template <class Call, class Target>
constexpr bool compiles_on = std::is_invocable_v<Call, Target&>;

template <class Call>
using form_reached = std::invoke_result_t<Call, declared_forms&>;

static_assert(compiles_on<no_address, dovrik::gatewarden>);
static_assert(compiles_on<one_address, dovrik::gatewarden>);
static_assert(compiles_on<two_addresses, dovrik::gatewarden>);
static_assert(compiles_on<three_addresses, dovrik::gatewarden>);
static_assert(compiles_on<a_vector, dovrik::gatewarden>);
static_assert(compiles_on<one_text, dovrik::gatewarden>);

static_assert(std::is_same_v<form_reached<no_address>, reached<braced>>);
static_assert(std::is_same_v<form_reached<one_address>, reached<braced>>);
static_assert(std::is_same_v<form_reached<two_addresses>, reached<braced>>);
static_assert(std::is_same_v<form_reached<three_addresses>, reached<braced>>);
static_assert(std::is_same_v<form_reached<a_vector>, reached<sequence>>);
static_assert(std::is_same_v<form_reached<one_text>, reached<single>>);

// The fault that the braced form mends.
static_assert(!compiles_on<one_address, forms_without_braced>);
static_assert(!compiles_on<two_addresses, forms_without_braced>);

class WhiteListForms : public testing::Test {
 protected:
  std::string db() const { return files.file("gatewarden.db"); }

  gatewarden_test::fake_firewall firewall;
  gatewarden_test::scratch_dir files;
};

TEST_F(WhiteListForms, ABracedListAddsEachAddressAsTheOtherFormsDo) {
  dovrik::gatewarden warden(60, 30, 2, db());
  warden.add_white_list({});
  warden.add_white_list({"192.0.2.1"});
  warden.add_white_list({"192.0.2.2", "::1"});
  warden.add_white_list({"192.0.2.3", "2001:db8::3", "192.0.2.3"});
  warden.add_white_list(std::vector<std::string>{"192.0.2.4", "2001:db8::4"});
  warden.add_white_list("192.0.2.5");
  for (const char* ip :
       {"192.0.2.1", "192.0.2.2", "::1", "192.0.2.3", "2001:db8::3",
        "192.0.2.4", "2001:db8::4", "192.0.2.5"}) {
    EXPECT_TRUE(warden.is_in_white_list(ip)) << ip;
    EXPECT_FALSE(warden.ban(ip)) << ip;
    EXPECT_FALSE(warden.fail(ip)) << ip;
  }
  EXPECT_FALSE(warden.is_in_white_list(""));
  EXPECT_FALSE(warden.is_in_white_list("192.0.2.2::1"));
  EXPECT_TRUE(firewall.commands().empty());
}

}  // namespace
