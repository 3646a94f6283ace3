// SPDX-License-Identifier: MIT
// Running a program without a shell and obtaining its exit status, whatever the caller has done to SIGCHLD.
#include "core_private.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>

#define KC_MAX_EXEC_ARGS 64

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

/* The part of the kernel's clone3 argument block that is used here. */
struct kc_clone_args {
    uint64_t flags;
    uint64_t pidfd;
    uint64_t child_tid;
    uint64_t parent_tid;
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls;
};

/* What the waiter tells the caller, in this order: the start's error when
 * the program could not be started, else the program's wait status. */
struct kc_run_report {
    int started;
    int value;
};

/* A copy of the calling process without an exit signal. Such a child is never
 * reaped by the kernel on its own, whatever the caller's SIGCHLD disposition
 * (ignored, SA_NOCLDWAIT), and neither a caller's SIGCHLD handler nor its
 * waitpid(-1) without __WALL sees it. An exec would give it SIGCHLD back, so
 * it never execs: it is the waiter of the program. Returns the pid in the
 * parent (and in *pidfd a pidfd, or -1 when the kernel has none), 0 in the
 * child, -1 with errno on failure. */
static pid_t kc_clone_quiet(int *pidfd)
{
    int fd = -1;
#ifdef SYS_clone3
    struct kc_clone_args args;
    memset(&args, 0, sizeof(args));
    args.flags = CLONE_PIDFD;
    args.pidfd = (uint64_t)(uintptr_t)&fd;
    args.exit_signal = 0;
    long pid = syscall(SYS_clone3, &args, sizeof(args));
    if (pid >= 0 || errno != ENOSYS) {
        *pidfd = fd;
        return (pid_t)pid;
    }
#endif
    /* Older kernels, or a sandbox that hides clone3. The exit signal is the
     * low byte of the flags, here none; the pidfd goes where the parent's tid
     * would (the third argument in every layout of clone's arguments). */
    fd = -1;
    long legacy = syscall(SYS_clone, (unsigned long)CLONE_PIDFD, NULL, &fd, NULL, NULL);
    if (legacy >= 0 || errno != EINVAL) {
        *pidfd = fd;
        return (pid_t)legacy;
    }
    /* No pidfds: the waiter is waited for by its pid. */
    *pidfd = -1;
    return (pid_t)syscall(SYS_clone, 0UL, NULL, NULL, NULL, NULL);
}

/* Closes every descriptor from first up to and including last. */
static void kc_close_from(unsigned int first, unsigned int last)
{
    if (first > last) {
        return;
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, 0) == 0) {
        return;
    }
#endif
    struct rlimit limit;
    unsigned int end = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536) {
        end = (unsigned int)limit.rlim_cur;
    }
    for (unsigned int fd = first; fd <= last && fd < end; fd++) {
        (void)close((int)fd);
    }
}

static void kc_send_report(int reportFd, int started, int value)
{
    struct kc_run_report report = {started, value};
    ssize_t n;
    do {
        n = write(reportFd, &report, sizeof(report));
    } while (n < 0 && errno == EINTR);
}

/* The waiter, a copy of a possibly multi-threaded process: it makes only
 * system calls, never a call that may take a lock another thread held. It
 * starts the program with standard input, output and error only (many of the
 * caller's descriptors, libcurl's sockets among them, are not close-on-exec),
 * with the default action for the signals the caller handles and for SIGPIPE
 * and SIGCHLD, which callers often ignore, and with none blocked. Signals the
 * caller ignores otherwise stay ignored, as across any exec. */
static void kc_run_and_wait(const char *path, char *const argv[], int reportFd)
{
    const unsigned int keep = (unsigned int)reportFd;
    if (keep > 3) {
        kc_close_from(3, keep - 1);
    }
    kc_close_from(keep >= 3 ? keep + 1 : 3, ~0U);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction current;
        if (sigaction(sig, NULL, &current) != 0) {
            continue;
        }
        int handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                      (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
        if (handled || sig == SIGPIPE || sig == SIGCHLD || (current.sa_flags & SA_NOCLDWAIT) != 0) {
            struct sigaction defaults;
            memset(&defaults, 0, sizeof(defaults));
            defaults.sa_handler = SIG_DFL;
            sigemptyset(&defaults.sa_mask);
            (void)sigaction(sig, &defaults, NULL);
        }
    }
    /* A plain fork by system call: the library's fork would run the caller's
     * fork handlers. */
    long pid = syscall(SYS_clone, (unsigned long)SIGCHLD, NULL, NULL, NULL, NULL);
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, NULL);
        execve(path, argv, environ);
        kc_send_report(reportFd, 0, errno);
        _exit(127);
    }
    if (pid < 0) {
        kc_send_report(reportFd, 0, errno);
        _exit(1);
    }
    int status = 0;
    long waited;
    do {
        waited = waitpid((pid_t)pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        kc_send_report(reportFd, 0, errno);
        _exit(1);
    }
    kc_send_report(reportFd, 1, status);
    _exit(0);
}

/* Waits for the waiter's end, so that no zombie stays behind. */
static void kc_reap_waiter(pid_t pid, int pidfd)
{
    siginfo_t info;
    int rc;
    do {
        memset(&info, 0, sizeof(info));
        rc = pidfd >= 0 ? waitid((idtype_t)P_PIDFD, (id_t)pidfd, &info, WEXITED | __WALL)
                        : waitid(P_PID, (id_t)pid, &info, WEXITED | __WALL);
    } while (rc != 0 && errno == EINTR);
}

int HLIBCExecl(const char *path, int option, ...)
{
    (void)option;
    if (path == NULL || path[0] == '\0') {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *argv[KC_MAX_EXEC_ARGS + 2];
    argv[0] = path;
    int argc = 1;
    va_list ap;
    va_start(ap, option);
    for (;;) {
        const char *arg = va_arg(ap, const char *);
        if (arg == NULL) {
            break;
        }
        if (argc > KC_MAX_EXEC_ARGS) {
            va_end(ap);
            KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
            return -1;
        }
        argv[argc++] = arg;
    }
    va_end(ap);
    argv[argc] = NULL;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        KC_FAIL(HLIBC_ERR_EXEC);
        return -1;
    }
    /* No handler of the caller may run in the waiter or the program before
     * they have set the defaults. */
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    int pidfd = -1;
    pid_t pid = kc_clone_quiet(&pidfd);
    if (pid == 0) {
        kc_run_and_wait(path, (char *const *)argv, report[1]);
    }
    pthread_sigmask(SIG_SETMASK, &saved, NULL);
    (void)close(report[1]);
    if (pid < 0) {
        (void)close(report[0]);
        KC_FAIL(HLIBC_ERR_EXEC);
        return -1;
    }

    /* The first report decides; the pipe ends when the waiter does. */
    struct kc_run_report outcome = {0, 0};
    size_t got = 0;
    while (got < sizeof(outcome)) {
        ssize_t n = read(report[0], (char *)&outcome + got, sizeof(outcome) - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    (void)close(report[0]);
    kc_reap_waiter(pid, pidfd);
    kc_close(pidfd);

    if (got != sizeof(outcome) || !outcome.started) {
        KC_FAIL(HLIBC_ERR_EXEC);
        return -1;
    }
    if (WIFEXITED(outcome.value)) {
        return WEXITSTATUS(outcome.value);
    }
    if (WIFSIGNALED(outcome.value)) {
        return 128 + WTERMSIG(outcome.value);
    }
    KC_FAIL(HLIBC_ERR_EXEC);
    return -1;
}
