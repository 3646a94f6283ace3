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

/* What the waiter tells the caller: the start's error when the program could
 * not be started, else its exit status (128 + the signal that ended it). */
struct kc_run_report {
    int started;
    int value;
};

/* Everything the waiter and the program's child need, prepared by the
 * caller's thread: in those copies of a possibly multi-threaded process only
 * raw system calls are safe. A library call there could wait for a lock that
 * another thread of the caller held at the copy (the allocator's, stdio's, a
 * sanitizer's), or run the caller's fork handlers. */
struct kc_start {
    const char *path;
    char *const *argv;
    char *const *envp;
    int reportFd;
    unsigned int fdLimit; /* where closing descriptors one by one ends */
    int resetCount;
    int reset[NSIG]; /* signals that start with their default action */
};

/* The kernel's signal set and action records, in their sizes on this
 * machine; all zero is an empty set and the default action, whatever the
 * layout of the record. */
#define KC_KERNEL_SIGSET_SIZE ((NSIG - 1) / 8)
static const unsigned long kc_no_signals[4];
static const unsigned long kc_default_action[16];

/* A copy of the calling process without an exit signal. Such a child is never
 * reaped by the kernel on its own, whatever the caller's SIGCHLD disposition
 * (ignored, SA_NOCLDWAIT), and neither a caller's SIGCHLD handler nor its
 * waitpid(-1) without __WALL sees it. An exec would give it SIGCHLD back, so
 * it never execs: it is the waiter of the program. Returns the pid in the
 * parent (and in *pidfd a pidfd, or -1 when the kernel has none), 0 in the
 * child, -1 with errno on failure. */
static pid_t kc_clone_quiet(int *pidfd) {
    int fd = -1;
#ifdef SYS_clone3
    struct kc_clone_args args;
    memset(&args, 0, sizeof(args));
    args.flags = CLONE_PIDFD;
    args.pidfd = (uint64_t)(uintptr_t)&fd;
    args.exit_signal = 0;
    long pid = syscall(SYS_clone3, &args, sizeof(args));
    if (pid >= 0 || (errno != ENOSYS && errno != EPERM)) {
        *pidfd = fd;
        return (pid_t)pid;
    }
#endif
    /* Older kernels, or a sandbox that hides clone3 (some refuse it with
     * EPERM, as they cannot inspect its arguments). The exit signal is the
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
    long quiet = syscall(SYS_clone, 0UL, NULL, NULL, NULL, NULL);
    if (quiet >= 0 || errno != EINVAL) {
        return (pid_t)quiet;
    }
    /* A user-mode emulator (qemu-user) runs only fork-like clones. The
     * waiter then sends SIGCHLD when it ends and may be reaped by the kernel
     * or by a handler of the caller; neither loses the program's status,
     * which comes back through the report pipe. */
    return (pid_t)syscall(SYS_clone, (unsigned long)SIGCHLD, NULL, NULL, NULL, NULL);
}

/* Closes every descriptor from first up to and including last. */
static void kc_close_from(unsigned int first, unsigned int last, unsigned int fdLimit) {
    if (first > last) {
        return;
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, 0) == 0) {
        return;
    }
#endif
    for (unsigned int fd = first; fd <= last && fd < fdLimit; fd++) {
        (void)syscall(SYS_close, fd);
    }
}

static void kc_exit_now(int code) {
    for (;;) {
        (void)syscall(SYS_exit_group, code);
    }
}

static void kc_send_report(int reportFd, int started, int value) {
    struct kc_run_report report = {started, value};
    long n;
    do {
        n = syscall(SYS_write, reportFd, &report, sizeof(report));
    } while (n < 0 && errno == EINTR);
}

/* The waiter. It starts the program with standard input, output and error
 * only (many of the caller's descriptors, libcurl's sockets among them, are
 * not close-on-exec), with the prepared signals at their default action and
 * none blocked, and waits for it. */
static void kc_run_and_wait(const struct kc_start *start) {
    const unsigned int keep = (unsigned int)start->reportFd;
    if (keep > 3) {
        kc_close_from(3, keep - 1, start->fdLimit);
    }
    kc_close_from(keep >= 3 ? keep + 1 : 3, ~0U, start->fdLimit);
    for (int i = 0; i < start->resetCount; i++) {
        (void)syscall(SYS_rt_sigaction, start->reset[i], kc_default_action, NULL, KC_KERNEL_SIGSET_SIZE);
    }
    /* A plain fork: SIGCHLD, now at its default, reaches only this waiter. */
    long pid = syscall(SYS_clone, (unsigned long)SIGCHLD, NULL, NULL, NULL, NULL);
    if (pid == 0) {
        (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, kc_no_signals, NULL, KC_KERNEL_SIGSET_SIZE);
        (void)syscall(SYS_execve, start->path, start->argv, start->envp);
        kc_send_report(start->reportFd, 0, errno);
        kc_exit_now(127);
    }
    if (pid < 0) {
        kc_send_report(start->reportFd, 0, errno);
        kc_exit_now(1);
    }
    siginfo_t info;
    long rc;
    do {
        memset(&info, 0, sizeof(info));
        rc = syscall(SYS_waitid, P_PID, (id_t)pid, &info, WEXITED, NULL);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        kc_send_report(start->reportFd, 0, errno);
        kc_exit_now(1);
    }
    if (info.si_code == CLD_EXITED) {
        kc_send_report(start->reportFd, 1, info.si_status);
    } else {
        kc_send_report(start->reportFd, 1, 128 + info.si_status);
    }
    kc_exit_now(0);
}

/* Waits for the waiter's end, so that no zombie stays behind. */
static void kc_reap_waiter(pid_t pid, int pidfd) {
    siginfo_t info;
    int rc;
    do {
        memset(&info, 0, sizeof(info));
        rc = pidfd >= 0 ? waitid((idtype_t)P_PIDFD, (id_t)pidfd, &info, WEXITED | __WALL)
                        : waitid(P_PID, (id_t)pid, &info, WEXITED | __WALL);
    } while (rc != 0 && errno == EINTR);
}

/* Signals the program starts with at their default action: those the caller
 * handles (a handler means nothing in another program), and SIGPIPE and
 * SIGCHLD, which callers often ignore. Signals the caller ignores otherwise
 * stay ignored, as across any exec. */
static void kc_prepare_signals(struct kc_start *start) {
    start->resetCount = 0;
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction current;
        if (sigaction(sig, NULL, &current) != 0) {
            continue;
        }
        int handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                      (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
        if (handled || sig == SIGPIPE || sig == SIGCHLD) {
            start->reset[start->resetCount++] = sig;
        }
    }
}

int HLIBCExecl(const char *path, int option, ...) {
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

    struct kc_start start;
    start.path = path;
    start.argv = (char *const *)argv;
    start.envp = environ;
    start.fdLimit = 1024;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536) {
        start.fdLimit = (unsigned int)limit.rlim_cur;
    }
    kc_prepare_signals(&start);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        KC_FAIL(HLIBC_ERR_EXEC);
        return -1;
    }
    start.reportFd = report[1];

    /* No handler of the caller may run in the waiter or the program before
     * they have set the defaults. */
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    int pidfd = -1;
    pid_t pid = kc_clone_quiet(&pidfd);
    if (pid == 0) {
        kc_run_and_wait(&start);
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
    return outcome.value;
}
