// A strict reader of one JSON text (RFC 8259), pulled value by value by a
// caller that knows the form it expects.  What the caller has no use for it
// skips, checked all the same, so that a text is taken only when every byte
// of it is JSON.

#ifndef GATEWARDEN_JSON_READER_HPP_
#define GATEWARDEN_JSON_READER_HPP_

#include <cstddef>
#include <cstdint>
#include <string>

namespace dovrik {

// Each read returns false when the text at the cursor is not what it reads,
// and from then on every read fails and ok() is false.  Strings must be
// valid UTF-8 without control characters; their escapes are decoded, a
// "\u" escape of a character beyond ASCII into U+FFFD (no text that the
// reader's callers compare holds one).  Values nest at most max_depth deep.
class json_reader {
 public:
  static constexpr int max_depth = 64;

  explicit json_reader(const std::string& text) : text_(text) {}

  // The first byte of the next value, past white space ('{', '[', '"', a
  // digit, '-', 't', 'f', 'n'), or '\0' at the end of the text.
  char peek();

  bool begin_object();
  // Steps to the next member of the innermost object begun: true with its
  // key, the cursor at its value; false at the object's end, which it
  // consumes, and on a fault (then ok() is false).  first is the caller's
  // flag for that object, true before its first member.
  bool next_member(bool& first, std::string& key);
  bool begin_array();
  // The same for the items of an array.
  bool next_item(bool& first);

  bool read_string(std::string& value);
  // A number that is a whole decimal integer from 0 to 2^63 - 1, without
  // fraction or exponent.
  bool read_count(int64_t& value);
  bool read_null();
  // Any value, checked but not kept.
  bool skip_value();

  // Whether only white space is left and no read has failed.
  bool at_end();
  bool ok() const { return ok_; }

 private:
  bool fail();
  void skip_space();
  bool expect(char c);
  bool skip_value(int depth);
  bool skip_number();
  bool read_literal(const char* word);
  bool read_escape(std::string& value);
  bool read_utf8(std::string& value);

  const std::string& text_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace dovrik

#endif  // GATEWARDEN_JSON_READER_HPP_
