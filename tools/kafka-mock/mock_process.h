#pragma once
// MockProcess: a ferrow-kafka-mock child process driven from tests and the
// benchmark through its stdin/stdout (commands in main.cpp). Ends it when the
// object goes away. Header-only.
//
//   kafkamock::MockProcess mock(FERROW_KAFKA_MOCK_BIN);
//   mock.Command("create t 8");
//   mock.Command("produce t 0 20000 200");
//   conf["brokers"] = {mock.Bootstrap()};

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace ferrow::kafkamock {

class MockProcess {
 public:
  explicit MockProcess(const std::string& binary, int brokers = 3) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      const std::string b = std::to_string(brokers);
      execl(binary.c_str(), binary.c_str(), "--brokers", b.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    const std::string first = ReadLine();
    if (first.rfind("bootstrap ", 0) != 0) throw std::runtime_error("ferrow-kafka-mock did not start: " + first);
    bootstrap_ = first.substr(10);
  }
  ~MockProcess() {
    if (to_) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(20000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  MockProcess(const MockProcess&) = delete;
  MockProcess& operator=(const MockProcess&) = delete;

  const std::string& Bootstrap() const { return bootstrap_; }

  // Sends one command and returns the answer ("ok" or "error <reason>").
  std::string Command(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    return ReadLine();
  }

 private:
  std::string ReadLine() {
    std::string line;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string bootstrap_;
};

}  // namespace ferrow::kafkamock
