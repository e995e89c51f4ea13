#pragma once
// Test support: runs the real tamblor binary (or another program a test
// drives, such as the browser script under node) as a child process in a
// working directory with a given environment, its console output going to a
// file, and stops it by its process id. Every wait is bounded.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tamblor::testing {

class ServerProcess {
 public:
  // Starts binary in workingDirectory with the current environment changed by
  // `environment` (a value of nullopt removes the variable) and the given
  // arguments; standard output and error go to outputFile.
  ServerProcess(const std::string& binary, const std::string& workingDirectory,
                const std::map<std::string, std::optional<std::string>>& environment, const std::string& outputFile,
                std::vector<std::string> arguments = {}) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      std::size_t equals = text.find('=');
      if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) {
      if (value) {
        merged[name] = *value;
      } else {
        merged.erase(name);
      }
    }
    std::vector<std::string> envTexts;
    for (const auto& [name, value] : merged) envTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : envTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = binary;
    std::vector<char*> argv{program.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(workingDirectory.c_str()) != 0) ::_exit(126);
      int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0) ::_exit(126);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::close(out);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status once the process has ended within the timeout (absent
  // while it still runs or when it ended by a signal).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
        break;
      }
      if (done < 0) break;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exitStatus_;
  }

  bool running() {
    waitForExit(std::chrono::milliseconds(0));
    return !reaped_;
  }

  // Ends the process by its id: SIGTERM, then SIGKILL if it has not ended
  // after a few seconds.
  void stop() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    if (!waitForExit(std::chrono::seconds(5)) && !reaped_) {
      ::kill(pid_, SIGKILL);
      waitForExit(std::chrono::seconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exitStatus_;
};

}  // namespace tamblor::testing
