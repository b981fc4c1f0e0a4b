#include "module/openssl_init.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace tarvello::pybind {
namespace {

std::atomic<int> exit_status{0};

void remember_exit_status(int status, void*) { exit_status.store(status); }

// Whether another thread of the process is still there.
bool other_threads_alive() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return true;  // cannot tell: assume the worst
  int count = 0;
  while (dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count > 1;
}

// Runs first inside OpenSSL's cleanup, which runs at exit only when OpenSSL
// was initialised before this import with its default (Python's _ssl or
// _hashlib did it: the cleanup is registered then, and nothing takes it
// back). With other threads still running, which may be inside OpenSSL, the
// process ends here with its exit status instead of freeing what they use;
// the C library's streams are flushed first. What the process registered to
// run at exit before OpenSSL did is skipped then: nothing of this module's.
void end_before_cleanup_if_threads_run() {
  if (!other_threads_alive()) return;
  ::fflush(nullptr);
  ::_exit(exit_status.load());
}

}  // namespace

void init_openssl_without_exit_cleanup() {
  // The first initialisation decides whether the cleanup is registered.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Too late when someone initialised it earlier: then the cleanup runs at
  // exit, after these (registered later, they run earlier), and its first act
  // is the handler above.
  ::on_exit(&remember_exit_status, nullptr);
  OPENSSL_atexit(&end_before_cleanup_if_threads_run);
}

}  // namespace tarvello::pybind
