// Fork cases: whether a child forked at an awkward moment (another thread
// inside the engine) can still use it. The child runs `body` and says on a
// pipe that it got through; the parent waits for that with a deadline and
// kills a child that hangs. The child's exit status is not looked at:
// ThreadSanitizer fails a child for the threads it did not inherit.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vorlit::testing {

// Forks now; true when the child ran `body` within `deadline_ms`.
template <class Body>
bool child_gets_through(Body body, int deadline_ms = 20000) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    body();
    (void)!::write(fds[1], "ok", 2);
    ::_exit(0);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char said[2] = {};
  const bool answered = ::poll(&p, 1, deadline_ms) == 1 && ::read(fds[0], said, 2) == 2;
  ::close(fds[0]);
  if (!answered) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answered && said[0] == 'o' && said[1] == 'k';
}

// Forks while another thread holds a lock (taken with `lock`, given back
// with `unlock` 20 ms later); true when the child ran `body` in time.
template <class Lock, class Unlock, class Body>
bool child_gets_through_a_held_lock(Lock lock, Unlock unlock, Body body) {
  std::atomic<bool> held{false};
  std::thread holder([&] {
    lock();
    held.store(true);
    // Long enough for the fork to start while the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unlock();
  });
  while (!held.load()) std::this_thread::yield();
  const bool through = child_gets_through(body);
  holder.join();
  return through;
}

}  // namespace vorlit::testing
