/*
 * Runs a privileged helper as a child under sudo and talks to it over a socket pair, one request
 * line and one reply at a time. A call encodes the request, starts the child if there is none, and
 * trades each line for a reply; a trade that breaks down ends the child, and a second try gets a
 * fresh one. The process id, socket and error pipe are used under one mutex, and a negative
 * process id means that no child is at hand.
 */
#include "firewall/firewall_helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "firewall/spawn.hpp"
#include "quoted.hpp"

extern char** environ;

namespace dovrik {

namespace {

constexpr std::chrono::seconds longest_stop{5};
constexpr std::chrono::milliseconds stop_poll{5};
constexpr std::size_t read_bytes = std::size_t{64} * 1024;
// A head line is a status word, a blank and a length of at most 10 digits.
constexpr std::size_t longest_head = 20;

// Reads what fd, which does not block, has now.
std::string read_available(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string how_it_ended(int status) {
  if (WIFEXITED(status))
    return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// One send() may take only a part of the bytes, so the loop goes on from there. MSG_NOSIGNAL makes
// a write to a closed socket fail here instead of raising SIGPIPE, which by default ends the
// process.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string firewall_helper_path() {
  // The library never changes the environment; a program that does so
  // while a helper starts races anyway.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* given = std::getenv("GATEWARDEN_FIREWALL_HELPER");
  if (given != nullptr && given[0] == '/') return given;
  return GATEWARDEN_FIREWALL_HELPER_PATH;
}

firewall_helper::firewall_helper(const event_log& log) : log_(log) {}

firewall_helper::~firewall_helper() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // stop() needs a real process id: waitpid() with -1 would reap any child of the process.
  if (pid_ >= 0) stop();
}

bool firewall_helper::start(std::string& why) {
  int pair[2];
  int errors[2];
  // Close-on-exec keeps both ends out of other children: a copy of the manager's end held
  // elsewhere would hide the end of input from the helper. The copies that dup2 makes on 0, 1 and
  // 2 lack the flag and so reach sudo.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    why = "cannot make a socket for the firewall helper";
    return false;
  }
  file_descriptor mine(pair[0]);
  const file_descriptor its(pair[1]);
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    why = "cannot make a pipe for the firewall helper";
    return false;
  }
  file_descriptor error_read(errors[0]);
  const file_descriptor error_write(errors[1]);
  const std::string path = firewall_helper_path();
  std::vector<std::string> argv{"sudo", "-n", path};
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  spawn_actions actions;
  pid_t pid = -1;
  if (!actions.ok() ||
      posix_spawn_file_actions_adddup2(actions.get(), its.get(), 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), its.get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), error_write.get(), 2) !=
          0 ||
      posix_spawnp(&pid, "sudo", actions.get(), nullptr, pointers.data(),
                   environ) != 0) {
    why = "cannot start sudo -n " + path;
    return false;
  }
  ::fcntl(error_read.get(), F_SETFL, O_NONBLOCK);
  // The members change only once the child runs, so a start that fails leaves pid_ negative.
  pid_ = pid;
  channel_ = std::move(mine);
  errors_ = std::move(error_read);
  return true;
}

std::string firewall_helper::stop() {
  channel_ = file_descriptor(-1);
  int status = 0;
  std::string ended = "still running";
  const auto deadline = std::chrono::steady_clock::now() + longest_stop;
  for (;;) {
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      ended = how_it_ended(status);
      break;
    }
    if ((reaped < 0 && errno != EINTR) ||
        std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(stop_poll);
  }
  pid_ = -1;
  // Read after the wait, so that the child's last words are in the pipe; as the pipe does not
  // block, a helper still running cannot hold this up.
  std::string errors = read_available(errors_.get());
  errors_ = file_descriptor(-1);
  while (!errors.empty() && errors.back() == '\n') errors.pop_back();
  return errors.empty() ? ended : errors + " (" + ended + ")";
}

// Gathers bytes until the head and the text it announces are whole, however the socket splits
// them: for "done 5\n" head_end is 6, so 6 + 1 + 5 = 12 bytes complete the reply. On false, reply
// may hold a status already and must not be used.
bool firewall_helper::exchange(const std::string& line, helper_reply& reply,
                               std::string& why) {
  if (!send_all(channel_.get(), line)) {
    why = "the firewall helper did not take the request";
    return false;
  }
  std::string received;
  std::size_t length = 0;
  std::size_t head_end = std::string::npos;
  std::vector<char> buffer(read_bytes);
  for (;;) {
    if (head_end != std::string::npos &&
        received.size() >= head_end + 1 + length)
      break;
    const ssize_t n = ::recv(channel_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "the firewall helper ended before it answered";
      return false;
    }
    received.append(buffer.data(), static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = received.find('\n');
      // Without a line end, up to 20 bytes may still grow into a head, the longest valid one being
      // "refused 1073741824" with 18; more than that cannot.
      if (head_end == std::string::npos && received.size() <= longest_head)
        continue;
      if (head_end == std::string::npos ||
          !decode_reply_head(received.substr(0, head_end), reply.status,
                             length)) {
        why = "the firewall helper's reply cannot be read: " +
              quoted(received.substr(0, longest_head));
        return false;
      }
    }
  }
  // Bytes beyond the reply would be taken for the start of the next one, so the exchange fails and
  // call() drops this helper.
  if (received.size() != head_end + 1 + length) {
    why = "the firewall helper answered more than it was asked";
    return false;
  }
  reply.text = received.substr(head_end + 1);
  return true;
}

helper_reply firewall_helper::call(const firewall_request& request) {
  const std::vector<std::string> lines = encode_request(request);
  if (lines.empty())
    return {reply_status::refused, "no target that may be banned"};
  helper_reply all{reply_status::done, {}};
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& line : lines) {
    helper_reply reply;
    std::string why;
    bool answered = false;
    // A start that fails ends the tries at once; a broken exchange gets one more, with a new
    // helper. The first may have carried out the line before it ended, so a line can run twice.
    for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
      if (pid_ < 0 && !start(why)) break;
      const auto began = std::chrono::steady_clock::now();
      answered = exchange(line, reply, why);
      log_.command_took(std::chrono::steady_clock::now() - began);
      if (answered) break;
      why += ": " + stop();
      if (attempt == 0)
        log_.report(
            "helper_restarted",
            why + "; starting it again and sending the request once more");
    }
    if (!answered) return {reply_status::failed, why};
    // A refusal or failure is still an answer: the helper stays up, later lines are not sent, and
    // earlier ones stay done.
    if (reply.status != reply_status::done) return reply;
    all.text += reply.text;
  }
  return all;
}

}  // namespace dovrik
