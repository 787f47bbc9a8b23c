/*
 * Runs a private redis-server child process on a loopback port for the tests. The constructor
 * writes an ACL file and a configuration into the object's directory, then forks the server and
 * waits until it answers; the destructor ends it. Commands go over a fresh connection each, either
 * as an administrator or as the fleet's own user, and come back flattened to text, with failures
 * reported as texts in parentheses.
 */
#include "redis_server.hpp"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

namespace gatewarden_test {

namespace {

// A port that the kernel had free a moment ago.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, which asks the kernel to choose one; getsockname reads the choice
  // back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// Gives 32 hex digits, 128 bits. With no other characters, the password needs no escaping in the
// ACL line, the URL or the regex replacement, where a "$" would be special.
std::string random_password() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string password;
  for (int i = 0; i < 32; ++i) password += "0123456789abcdef"[digit(device)];
  return password;
}

struct context_deleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct reply_deleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

// Arrays are joined with spaces and nesting is lost: [1, [2, 3]] becomes "1 2 3", and an empty
// array "". Status, string and error replies all take the default branch, so a Redis error is
// returned as its message, not thrown.
std::string reply_text(const redisReply& reply) {
  switch (reply.type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply.integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string text;
      for (std::size_t i = 0; i < reply.elements; ++i) {
        if (i > 0) text += ' ';
        text += reply_text(*reply.element[i]);
      }
      return text;
    }
    default:
      return {reply.str, reply.len};
  }
}

}  // namespace

redis_server::redis_server(const std::string& fleet_name)
    : fleet_name_(fleet_name),
      password_(random_password()),
      admin_password_(random_password()),
      port_(free_port()) {
  std::ifstream acl_template(GATEWARDEN_FLEET_ACL);
  std::string acl((std::istreambuf_iterator<char>(acl_template)),
                  std::istreambuf_iterator<char>());
  acl = std::regex_replace(acl, std::regex("@FLEET@"), fleet_name_);
  acl = std::regex_replace(acl, std::regex("@PASSWORD@"), password_);
  // The tests look at the fleet's records, and forge some, as an
  // administrator: the fleet's own user may not.
  write_file(dir_.file("users.acl"),
             acl + "user admin on >" + admin_password_ + " ~* &* +@all\n");
  // With snapshots and the append-only file both off, a server that is stopped and started again
  // comes up empty, though on the same port and with the same passwords.
  write_file(dir_.file("redis.conf"),
             "bind 127.0.0.1\nport " + std::to_string(port_) +
                 "\nsave \"\"\nappendonly no\ndir " + dir_.path() +
                 "\naclfile " + dir_.file("users.acl") + "\n");
  start();
}

redis_server::~redis_server() { stop(); }

void redis_server::start() {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const std::string log = dir_.file("redis.log");
    execlp("redis-server", "redis-server", dir_.file("redis.conf").c_str(),
           "--logfile", log.c_str(), static_cast<char*>(nullptr));
    // Reached only if execlp fails; _exit keeps the child from running the parent's exit handlers
    // or flushing its copied buffers.
    _exit(127);
  }
  // PING goes through the admin login, so PONG also shows that the ACL file was loaded. The sleeps
  // add up to 5 s.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (command({"PING"}) == "PONG") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("redis-server did not start; see " +
                           dir_.file("redis.log"));
}

void redis_server::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A paused server would leave SIGTERM pending, and waitpid would block; SIGCONT lets it act on
  // the signal.
  kill(pid_, SIGCONT);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void redis_server::pause() { kill(pid_, SIGSTOP); }
void redis_server::resume() { kill(pid_, SIGCONT); }

std::string redis_server::url() const {
  return "redis://gatewarden-" + fleet_name_ + ":" + password_ +
         "@127.0.0.1:" + std::to_string(port_);
}

std::string redis_server::command(const std::vector<std::string>& words) const {
  return run_as("admin", admin_password_, words);
}

std::string redis_server::member_command(
    const std::vector<std::string>& words) const {
  return run_as("gatewarden-" + fleet_name_, password_, words);
}

std::string redis_server::run_as(const std::string& user,
                                 const std::string& password,
                                 const std::vector<std::string>& words) const {
  timeval timeout{1, 0};
  const std::unique_ptr<redisContext, context_deleter> context(
      redisConnectWithTimeout("127.0.0.1", port_, timeout));
  if (!context || context->err) return "(no connection)";
  // Limits each read and write to 1 s, so a paused server yields an error text instead of hanging
  // the test.
  redisSetTimeout(context.get(), timeout);
  std::unique_ptr<redisReply, reply_deleter> auth(
      static_cast<redisReply*>(redisCommand(context.get(), "AUTH %s %s",
                                            user.c_str(), password.c_str())));
  if (!auth || auth->type == REDIS_REPLY_ERROR) return "(no login)";
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& word : words) {
    argv.push_back(word.data());
    lengths.push_back(word.size());
  }
  // Passing lengths keeps words with spaces or zero bytes intact as single arguments.
  const std::unique_ptr<redisReply, reply_deleter> reply(
      static_cast<redisReply*>(redisCommandArgv(context.get(),
                                                static_cast<int>(argv.size()),
                                                argv.data(), lengths.data())));
  return reply ? reply_text(*reply) : "(no reply)";
}

}  // namespace gatewarden_test
