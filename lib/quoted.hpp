// Texts from outside (addresses, file lines, command replies) shown safely in
// one line of a message.

#ifndef GATEWARDEN_QUOTED_HPP_
#define GATEWARDEN_QUOTED_HPP_

#include <string>

namespace dovrik {

// Returns text in double quotes, with quotes, backslashes and every byte
// outside printable ASCII escaped, so that a message shows a text exactly and
// cannot move a terminal's cursor or forge a line of a log.
std::string quoted(const std::string& text);

}  // namespace dovrik

#endif  // GATEWARDEN_QUOTED_HPP_
