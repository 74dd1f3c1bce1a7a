/* Preloaded into a sanitizer build of a program that has no orderly exit
 * (Mirelo runs until it is killed, so the leak check that runs at exit never
 * does): SIGUSR2 runs the leak check in the running process, and when it is
 * done the file named by SOAK_LEAK_CHECK_DONE is created. Leaks go to the
 * sanitizer's log like any other report.
 *
 * The signal is blocked before main, so every thread of the program inherits
 * the block and only this helper's thread takes it, in sigwait: the check runs
 * on an ordinary thread, not in a signal handler. */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

int __lsan_do_recoverable_leak_check(void);

static sigset_t wanted;

static void* waiter(void* unused) {
  (void)unused;
  for (;;) {
    int sig = 0;
    if (sigwait(&wanted, &sig) != 0) continue;
    __lsan_do_recoverable_leak_check();
    const char* done = getenv("SOAK_LEAK_CHECK_DONE");
    if (done != NULL) {
      int fd = open(done, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) close(fd);
    }
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &wanted, NULL);
  pthread_t thread;
  if (pthread_create(&thread, NULL, waiter, NULL) == 0) pthread_detach(thread);
}
