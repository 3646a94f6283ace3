// SPDX-License-Identifier: MIT
// Running a program without a shell and obtaining its exit status, whatever the caller has done to SIGCHLD.
#include "core_private.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gnu/lib-names.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KC_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#endif
#endif
#ifndef KC_UNDER_VALGRIND
#define KC_UNDER_VALGRIND() 0
#endif

#define KC_MAX_EXEC_ARGS 64

/* Stack of the waiter and of the program's child before its exec, each. */
#define KC_CHILD_STACK_SIZE (64 * 1024)

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

/* The waiter and the program's child run on the caller's memory, with the
 * calling thread's thread pointer: a sanitizer's bookkeeping in them would
 * change the calling thread's, so they are left without instrumentation, and
 * call nothing but system calls. */
#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(disable_sanitizer_instrumentation)
#define KC_CHILD_SIDE __attribute__((noinline, disable_sanitizer_instrumentation))
#endif
#endif
#ifndef KC_CHILD_SIDE
#define KC_CHILD_SIDE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))
#endif

/* Where the waiter stands, in the futex word the caller waits on. The kernel
 * writes kc_waiter_gone into it when a waiter that shares the caller's memory
 * ends (CLONE_CHILD_CLEARTID). */
enum { kc_waiter_gone = 0, kc_waiter_starting = 1, kc_waiter_started = 2 };

/* What the waiter tells the caller, in a shared mapping, so that it reaches
 * the caller also from a waiter that is a copy of it: whether the program was
 * started, and its exit status (128 + the signal that ended it). */
struct kc_report {
    int phase;      /* kc_waiter_* */
    int execFailed; /* the program's child could not exec */
    int done;       /* started and value are final */
    int started;
    int value;
};

typedef int (*kc_clone_call)(int (*fn)(void *), void *stack, int flags, void *arg, ...);

/* Everything the waiter and the program's child need, prepared by the
 * caller's thread: in them only raw system calls are safe. A library call
 * there could wait for a lock that another thread of the caller holds (the
 * allocator's, stdio's, a sanitizer's), run the caller's fork handlers, or
 * change errno, which is the calling thread's. */
struct kc_start {
    const char *path;
    char *const *argv;
    char *const *envp;
    kc_clone_call clone;
    struct kc_report *report;
    void *programStack;   /* top of the program's child's stack */
    unsigned int fdBound; /* where closing one by one ends, when nothing lists them */
    int resetCount;
    int reset[NSIG]; /* signals that start with their default action */
};

/* The kernel's signal set and action records, in their sizes on this
 * machine; all zero is an empty set and the default action, whatever the
 * layout of the record. */
#define KC_KERNEL_SIGSET_SIZE ((NSIG - 1) / 8)
static const unsigned long kc_no_signals[4];
static const unsigned long kc_default_action[16];

/* One entry of getdents64. */
struct kc_dirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

static KC_CHILD_SIDE void kc_exit_now(int code) {
    for (;;) {
        (void)syscall(SYS_exit_group, code);
    }
}

/* The descriptor a /proc/self/fd entry names, or -1 for "." and "..". */
static KC_CHILD_SIDE long kc_fd_of(const char *name) {
    long fd = 0;
    if (name[0] == '\0') {
        return -1;
    }
    for (; *name != '\0'; name++) {
        if (*name < '0' || *name > '9' || fd > INT_MAX / 10) {
            return -1;
        }
        fd = fd * 10 + (*name - '0');
    }
    return fd;
}

/* Closes every descriptor above standard error, whatever the limits: many of
 * the caller's descriptors (libcurl's sockets among them) are not
 * close-on-exec, and a descriptor above the limits stays open when the limit
 * was lowered after it was opened. */
static KC_CHILD_SIDE void kc_close_above_stderr(unsigned int bound) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
#endif
    /* Kernels before 5.9, and sandboxes that refuse close_range: the
     * descriptors this process holds, as /proc lists them. Entries come in
     * the order of their numbers and stay valid while the ones already read
     * are closed. */
    long dir = syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        char entries[4096] __attribute__((aligned(8)));
        long got;
        while ((got = syscall(SYS_getdents64, dir, entries, sizeof(entries))) > 0) {
            for (long at = 0; at < got;) {
                const struct kc_dirent64 *entry = (const struct kc_dirent64 *)(const void *)(entries + at);
                const long fd = kc_fd_of(entry->name);
                if (fd > 2 && fd != dir) {
                    (void)syscall(SYS_close, fd);
                }
                at += entry->reclen;
            }
        }
        (void)syscall(SYS_close, dir);
        if (got == 0) {
            return;
        }
    }
    /* Without /proc either: one by one, up to a number no descriptor of this
     * process can reach. */
    for (unsigned int fd = 3; fd < bound; fd++) {
        (void)syscall(SYS_close, fd);
    }
}

/* The program's child, which shares the waiter's memory until its exec. */
static KC_CHILD_SIDE int kc_program_main(void *arg) {
    const struct kc_start *start = arg;
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, kc_no_signals, NULL, KC_KERNEL_SIGSET_SIZE);
    (void)syscall(SYS_execve, start->path, start->argv, start->envp);
    /* The reason stays unread: errno here is the calling thread's. */
    __atomic_store_n(&start->report->execFailed, 1, __ATOMIC_RELEASE);
    kc_exit_now(127);
    return 127;
}

/* The waiter. It starts the program with standard input, output and error
 * only, with the prepared signals at their default action and none blocked,
 * the way vfork does (its own memory is the caller's, which a copy would
 * duplicate), lets the caller go on once the program runs, and waits for it.
 * The program is its child, so SIGCHLD, now at its default here, reaches only
 * this waiter. */
static KC_CHILD_SIDE int kc_waiter_main(void *arg) {
    const struct kc_start *start = arg;
    struct kc_report *report = start->report;
    kc_close_above_stderr(start->fdBound);
    for (int i = 0; i < start->resetCount; i++) {
        (void)syscall(SYS_rt_sigaction, start->reset[i], kc_default_action, NULL, KC_KERNEL_SIGSET_SIZE);
    }
    const int pid = start->clone(kc_program_main, start->programStack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
    /* The program has exec'd, or its child has ended: nothing here uses the
     * calling thread's errno any more, so the caller may run again. */
    __atomic_store_n(&report->phase, kc_waiter_started, __ATOMIC_RELEASE);
    (void)syscall(SYS_futex, &report->phase, FUTEX_WAKE, INT_MAX, NULL, NULL, 0);
    int started = 0;
    int value = 0;
    if (pid > 0) {
        /* With every signal blocked the wait is never interrupted; a failure
         * would repeat. */
        siginfo_t info;
        long rc = -1;
        for (int attempt = 0; attempt < 8 && rc != 0; attempt++) {
            rc = syscall(SYS_waitid, P_PID, (id_t)pid, &info, WEXITED, NULL);
        }
        if (rc == 0 && !__atomic_load_n(&report->execFailed, __ATOMIC_ACQUIRE)) {
            started = 1;
            value = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        }
    }
    report->started = started;
    report->value = value;
    __atomic_store_n(&report->done, 1, __ATOMIC_RELEASE);
    kc_exit_now(0);
    return 0;
}

/* The C library's own clone. A sanitizer's clone of the same name treats
 * every clone as a fork and runs its bookkeeping in the child, which in a
 * child that shares the caller's memory would change the caller's. */
static kc_clone_call kc_libc_clone(void) {
    static kc_clone_call resolved;
    kc_clone_call call = __atomic_load_n(&resolved, __ATOMIC_ACQUIRE);
    if (call != NULL) {
        return call;
    }
    void *libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    if (libc != NULL) {
        *(void **)&call = dlsym(libc, "clone");
        dlclose(libc);
    }
    if (call == NULL) {
        return clone; /* for this start only: the lookup may fail for want of memory */
    }
    __atomic_store_n(&resolved, call, __ATOMIC_RELEASE);
    return call;
}

/* The ways to start the waiter, best first; each next one where the kernel or
 * an emulator refuses the flags (EINVAL). A waiter without an exit signal is
 * never reaped by the kernel on its own, whatever the caller's SIGCHLD
 * disposition (ignored, SA_NOCLDWAIT), and neither a caller's SIGCHLD handler
 * nor its waitpid(-1) without __WALL sees it. An exec would give it SIGCHLD
 * back, so it never execs. */
struct kc_waiter_kind {
    int flags;
    int sharesMemory;
};
static const struct kc_waiter_kind kc_waiter_kinds[] = {
    /* Sharing the caller's memory, waited for through a pidfd. */
    {CLONE_VM | CLONE_CHILD_CLEARTID | CLONE_PIDFD, 1},
    /* Kernels before 5.2, or a sandbox that refuses pidfds: by its pid. */
    {CLONE_VM | CLONE_CHILD_CLEARTID, 1},
    /* valgrind runs no clone that shares memory but vfork's, and qemu-user
     * none but threads': a copy of the caller, whose start costs as much as
     * the caller's memory. */
    {CLONE_PIDFD, 0},
    {0, 0},
    /* qemu-user runs only fork-like clones. The waiter then sends SIGCHLD
     * when it ends and may be reaped by the kernel or by a handler of the
     * caller; neither loses the program's status, which is in the shared
     * report. */
    {SIGCHLD, 0},
};

/* Starts the waiter; its pid (and in *pidfd a pidfd, or -1), or -1. */
static pid_t kc_start_waiter(struct kc_start *start, void *waiterStack, int *sharesMemory, int *pidfd) {
    const kc_clone_call call = start->clone;
    const int underValgrind = KC_UNDER_VALGRIND();
    for (size_t i = 0; i < sizeof(kc_waiter_kinds) / sizeof(kc_waiter_kinds[0]); i++) {
        const struct kc_waiter_kind *kind = &kc_waiter_kinds[i];
        if (kind->sharesMemory && underValgrind) {
            continue; /* valgrind would stop the whole process */
        }
        *pidfd = -1;
        start->report->phase = kc_waiter_starting;
        const int pid = call(kc_waiter_main, waiterStack, kind->flags, start, pidfd, NULL, &start->report->phase);
        if (pid >= 0) {
            *sharesMemory = kind->sharesMemory;
            if ((kind->flags & CLONE_PIDFD) == 0) {
                *pidfd = -1;
            }
            return pid;
        }
        if (errno != EINVAL) {
            return -1;
        }
    }
    return -1;
}

/* Until the waiter has started the program or ended. Meanwhile it writes the
 * calling thread's errno, so nothing here reads it. */
static void kc_await_start(struct kc_report *report) {
    while (__atomic_load_n(&report->phase, __ATOMIC_ACQUIRE) == kc_waiter_starting) {
        (void)syscall(SYS_futex, &report->phase, FUTEX_WAIT, kc_waiter_starting, NULL, NULL, 0);
    }
}

/* Waits for the waiter's end, so that no zombie stays behind and its report
 * is final. A waiter that someone else reaped has ended as well. */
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

/* Where closing descriptors one by one may stop: above both limits and above
 * the kernel's default ceiling of every process's descriptors (fs.nr_open). */
static unsigned int kc_fd_bound(void) {
    rlim_t bound = (rlim_t)1 << 20;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > bound) {
            bound = limit.rlim_cur;
        }
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max > bound) {
            bound = limit.rlim_max;
        }
    }
    return bound > (rlim_t)INT_MAX ? (unsigned int)INT_MAX : (unsigned int)bound;
}

/* The memory of one start: from the bottom, a guard page, the program's
 * child's stack, a guard page, the waiter's stack, and the report. Shared, so
 * that the report reaches the caller also from a waiter that is a copy. */
struct kc_start_memory {
    char *base;
    size_t size;
    void *programStack; /* tops: stacks grow down */
    void *waiterStack;
    struct kc_report *report;
};

static int kc_map_start_memory(struct kc_start_memory *memory) {
    const long pageSize = sysconf(_SC_PAGESIZE);
    const size_t page = pageSize > 0 ? (size_t)pageSize : 4096;
    const size_t stack = (KC_CHILD_STACK_SIZE + page - 1) / page * page;
    memory->size = 3 * page + 2 * stack;
    void *base = mmap(NULL, memory->size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return -1;
    }
    memory->base = base;
    if (mprotect(memory->base, page, PROT_NONE) != 0 ||
        mprotect(memory->base + page + stack, page, PROT_NONE) != 0) {
        (void)munmap(memory->base, memory->size);
        return -1;
    }
    memory->programStack = memory->base + page + stack;
    memory->waiterStack = memory->base + 2 * page + 2 * stack;
    memory->report = (struct kc_report *)(void *)(memory->base + 2 * page + 2 * stack);
    return 0;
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

    struct kc_start_memory memory;
    if (kc_map_start_memory(&memory) != 0) {
        KC_FAIL(HLIBC_ERR_EXEC);
        return -1;
    }
    struct kc_start start;
    start.path = path;
    start.argv = (char *const *)argv;
    start.envp = environ;
    start.clone = kc_libc_clone();
    start.report = memory.report;
    start.programStack = memory.programStack;
    start.fdBound = kc_fd_bound();
    kc_prepare_signals(&start);

    /* No handler of the caller may run in the waiter or the program before
     * they have set the defaults. */
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    int sharesMemory = 0;
    int pidfd = -1;
    const pid_t pid = kc_start_waiter(&start, memory.waiterStack, &sharesMemory, &pidfd);
    if (pid >= 0 && sharesMemory) {
        kc_await_start(memory.report);
    }
    pthread_sigmask(SIG_SETMASK, &saved, NULL);
    if (pid < 0) {
        (void)munmap(memory.base, memory.size);
        KC_FAIL(HLIBC_ERR_EXEC);
        return -1;
    }

    kc_reap_waiter(pid, pidfd);
    kc_close(pidfd);
    const int done = __atomic_load_n(&memory.report->done, __ATOMIC_ACQUIRE);
    const int started = memory.report->started;
    const int value = memory.report->value;
    (void)munmap(memory.base, memory.size);

    if (!done || !started) {
        KC_FAIL(HLIBC_ERR_EXEC);
        return -1;
    }
    return value;
}
