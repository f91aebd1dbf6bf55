// Test helpers on threads: runs code in a child process in which the system refuses every new
// thread, as it does to a process at its resource limits (the child is an ordinary user with
// RLIMIT_NPROC at 0; root would be exempt from the limit); counts a process's threads.
#pragma once

#ifndef _WIN32
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <string>

namespace test_support {

// The threads of a process (this one by default) as Linux counts them; -1 where the system does
// not say.
inline int thread_count(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string word;
  while (status >> word)
    if (word == "Threads:" && status >> word) return std::stoi(word);
  return -1;
}

// The exit status the child gives when the limit could not be set up: the caller skips.
inline constexpr int kNoThreadLimitHere = 77;

// The exit status of a child whose body threw (the exception does not reach the test runner of
// the child, which would go on with other tests).
inline constexpr int kBodyThrew = 78;

// Runs body() in the child and answers its result (0 to 76 by convention), kBodyThrew, or 128
// plus the signal that ended the child.
#ifdef _WIN32
// Windows has no per-user thread limit to set (nor fork): the callers skip.
template <typename Body>
int run_without_new_threads(Body) {
  return kNoThreadLimitHere;
}
#else
template <typename Body>
int run_without_new_threads(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(kNoThreadLimitHere);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(kNoThreadLimitHere);
    pthread_t probe;
    if (::pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      ::pthread_join(probe, nullptr);
      ::_exit(kNoThreadLimitHere);
    }
    int result = kBodyThrew;
    try {
      result = body();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(result);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

}  // namespace test_support
