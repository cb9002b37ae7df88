/*
 * Runs a child program to its end and reports its output, exit status, wall time and peak memory.
 * Both public functions go through run, which sets up the descriptors, spawns the child, drains
 * its two outputs and only then reaps it. They differ in what the child has as standard error: a
 * pipe or a pseudo-terminal. A child still holding its outputs open at the time limit is killed,
 * and what it wrote until then is kept.
 */
#include "wendlecrow/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace wendlecrow::testing {
namespace {

// Starts from this process's environment and applies the changes by name, so the result holds each
// name once, in sorted order.
std::vector<std::string> merged_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    // Splits at the first '=', so a value may contain more of them: "A=b=c" is name A with value
    // "b=c". Entries without '=' are dropped.
    if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    // A change without a value removes the variable; an empty string keeps it, set to nothing.
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers refer into `texts`, which must outlive them and stay unmodified. The closing null
// marks the end of the array for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until each is closed; kills `pid` once `deadline` has passed.
void drain(int out_fd, int err_fd, std::string& out, std::string& err, pid_t pid,
           std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    // The one-second poll timeout brings a silent child back to this check. The loop goes on after
    // the kill, to collect what is still buffered until both ends close.
    if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
    if (::poll(fds, 2, 1000) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, hang-ups and errors included, since data may remain after a
      // hang-up.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// A pseudo-terminal in raw mode: [0] the side this process reads, [1] the terminal the child
// writes to.
void open_terminal(int ends[2]) {
  const int primary = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (primary < 0 || ::grantpt(primary) != 0 || ::unlockpt(primary) != 0 ||
      ::ptsname_r(primary, name, sizeof name) != 0) {
    throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
  }
  const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode{};
  if (terminal < 0 || ::tcgetattr(terminal, &mode) != 0) {
    throw std::runtime_error(std::string("open ") + name + ": " + std::strerror(errno));
  }
  ::cfmakeraw(&mode);
  // Raw mode turns off output processing, so a "\n" from the child is not read back as "\r\n".
  if (::tcsetattr(terminal, TCSANOW, &mode) != 0) {
    throw std::runtime_error(std::string("raw mode: ") + std::strerror(errno));
  }
  ends[0] = primary;
  ends[1] = terminal;
}

ProcessResult run(const std::vector<std::string>& argv, const EnvChanges& env,
                  int kill_after_seconds, bool err_on_terminal) {
  // Taken before any set-up, so both the time limit and the reported seconds include starting the
  // child.
  const auto started = std::chrono::steady_clock::now();
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (err_on_terminal) {
    open_terminal(err_pipe);
  } else if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates at 1 and 2 lose the close-on-exec flag, while the originals keep it and vanish
  // in the child.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> args = argv;
  std::vector<std::string> vars = merged_environment(env);
  auto arg_ptrs = c_strings(args);
  auto env_ptrs = c_strings(vars);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a usable path and argv must not be empty.
  // It returns the error number itself instead of setting errno.
  const int spawned =
      ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  // The child's ends are closed here right after the spawn: while this process held them open,
  // drain would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawned));
  }

  ProcessResult result;
  drain(out_pipe[0], err_pipe[0], result.out, result.err, pid,
        started + std::chrono::seconds(kill_after_seconds));
  int wait_status = 0;
  struct rusage usage {};
  while (::wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kib = usage.ru_maxrss;
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A signal death is reported as shells do: SIGKILL, which is 9, gives 137.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env,
                          int kill_after_seconds) {
  return run(argv, env, kill_after_seconds, false);
}

ProcessResult run_process_on_terminal(const std::vector<std::string>& argv, const EnvChanges& env,
                                      int kill_after_seconds) {
  return run(argv, env, kill_after_seconds, true);
}

}  // namespace wendlecrow::testing
