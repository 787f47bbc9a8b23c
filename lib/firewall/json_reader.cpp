/*
 * Moves one cursor, at_, forward over a JSON text that is referred to and not copied, so the text
 * must outlive the reader. Reads of punctuation and strings go through expect() and peek(), which
 * pass white space first; the helpers for numbers, literals, escapes and UTF-8 start exactly at
 * the cursor. A fault clears ok_, which nothing here sets again, so loops over next_member() or
 * next_item() end on it just as they do at a closing bracket, and ok() tells the two apart.
 */
#include "firewall/json_reader.hpp"

namespace dovrik {

namespace {

// Compares plain ranges, without the locale: a byte of 0x80 or more, negative where char is
// signed, is simply no digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool json_reader::fail() {
  ok_ = false;
  return false;
}

void json_reader::skip_space() {
  while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                text_[at_] == '\n' || text_[at_] == '\r'))
    ++at_;
}

char json_reader::peek() {
  skip_space();
  // After a fault this gives '\0', as at the end of the text, so read_null(), which tests nothing
  // else first, cannot match.
  return ok_ && at_ < text_.size() ? text_[at_] : '\0';
}

bool json_reader::expect(char c) {
  if (!ok_ || peek() != c) return fail();
  ++at_;
  return true;
}

bool json_reader::begin_object() { return expect('{'); }

bool json_reader::begin_array() { return expect('['); }

bool json_reader::next_member(bool& first, std::string& key) {
  if (!ok_) return false;
  if (peek() == '}') {
    ++at_;
    return false;
  }
  if (!first && !expect(',')) return false;
  first = false;
  // A key must follow a comma: {"a":1,} fails here, as read_string() finds '}' where it needs a
  // quote.
  return read_string(key) && expect(':');
}

bool json_reader::next_item(bool& first) {
  if (!ok_) return false;
  if (peek() == ']') {
    ++at_;
    return false;
  }
  if (!first && !expect(',')) return false;
  first = false;
  // A value must follow a comma: "[1,]" is no array.
  return peek() != ']' || fail();
}

bool json_reader::read_escape(std::string& value) {
  // at_ is past the backslash.
  if (at_ >= text_.size()) return fail();
  const char c = text_[at_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      value += c;
      return true;
    case 'b':
      value += '\b';
      return true;
    case 'f':
      value += '\f';
      return true;
    case 'n':
      value += '\n';
      return true;
    case 'r':
      value += '\r';
      return true;
    case 't':
      value += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail();
  }
  // at_ is never past the end of the text, so the unsigned subtraction cannot wrap.
  if (text_.size() - at_ < 4) return fail();
  int code = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[at_++]);
    if (digit < 0) return fail();
    code = code * 16 + digit;
  }
  if (code < 0x80)
    value += static_cast<char>(code);
  else
    value += "\xef\xbf\xbd";
  return true;
}

// One character of one to four bytes, as UTF-8 allows it: no overlong form,
// no surrogate, nothing beyond U+10FFFF.
bool json_reader::read_utf8(std::string& value) {
  const auto byte = [this](std::size_t i) {
    return static_cast<unsigned char>(text_[i]);
  };
  const unsigned char lead = byte(at_);
  std::size_t length = 0;
  // The lead byte narrows the range of the second byte only. e0 80 80, an overlong form, fails
  // because 80 is below a0; ed a0 80, a surrogate, fails because a0 is above 9f. The leads c0, c1
  // and f5 to ff begin no valid character and match no branch below.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return fail();
  }
  if (text_.size() - at_ < length) return fail();
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at_ + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf))
      return fail();
  }
  value.append(text_, at_, length);
  at_ += length;
  return true;
}

bool json_reader::read_string(std::string& value) {
  if (!expect('"')) return false;
  value.clear();
  while (at_ < text_.size()) {
    const char c = text_[at_];
    if (c == '"') {
      ++at_;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return fail();
    if (c == '\\') {
      ++at_;
      if (!read_escape(value)) return false;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      if (!read_utf8(value)) return false;
    } else {
      value += c;
      ++at_;
    }
  }
  // The text ended before the closing quote.
  return fail();
}

bool json_reader::skip_number() {
  if (at_ < text_.size() && text_[at_] == '-') ++at_;
  if (at_ >= text_.size() || !is_digit(text_[at_])) return fail();
  // A leading zero stands alone: of "01" only the 0 is taken, and the 1 stays at the cursor, where
  // the caller finds neither a comma nor a closing bracket.
  if (text_[at_] == '0')
    ++at_;
  else
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
  if (at_ < text_.size() && text_[at_] == '.') {
    ++at_;
    if (at_ >= text_.size() || !is_digit(text_[at_])) return fail();
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
  }
  if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
    ++at_;
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    if (at_ >= text_.size() || !is_digit(text_[at_])) return fail();
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
  }
  return true;
}

bool json_reader::read_count(int64_t& value) {
  if (!ok_) return false;
  skip_space();
  const std::size_t begin = at_;
  if (!skip_number()) return false;
  // skip_number() also takes -1, 1.5 and 1e3, so the span is checked again as text. Digit strings
  // of equal length compare as their numbers do, and checking before the sum is built keeps it
  // from overflowing.
  const std::string digits = text_.substr(begin, at_ - begin);
  // Only digits, and no more than 2^63 - 1 has.
  if (digits.find_first_not_of("0123456789") != std::string::npos ||
      digits.size() > 19 ||
      (digits.size() == 19 && digits > "9223372036854775807"))
    return fail();
  value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return true;
}

bool json_reader::read_literal(const char* word) {
  for (; *word != '\0'; ++word, ++at_)
    if (at_ >= text_.size() || text_[at_] != *word) return fail();
  return true;
}

bool json_reader::read_null() { return peek() == 'n' && read_literal("null"); }

bool json_reader::skip_value(int depth) {
  // depth counts from 1 at the value first skipped, whatever the caller has already opened around
  // it. The limit bounds the recursion, so a deeply nested text cannot exhaust the stack.
  if (depth > max_depth) return fail();
  std::string text;
  bool first = true;
  switch (peek()) {
    case '{':
      begin_object();
      while (next_member(first, text))
        if (!skip_value(depth + 1)) return false;
      // The loop ends at the closing brace and on a fault alike; ok_ says which it was.
      return ok_;
    case '[':
      begin_array();
      while (next_item(first))
        if (!skip_value(depth + 1)) return false;
      return ok_;
    case '"':
      return read_string(text);
    case 't':
      return read_literal("true");
    case 'f':
      return read_literal("false");
    case 'n':
      return read_literal("null");
    default:
      return skip_number();
  }
}

bool json_reader::skip_value() { return ok_ && skip_value(1); }

bool json_reader::at_end() {
  skip_space();
  return ok_ && at_ == text_.size();
}

}  // namespace dovrik
