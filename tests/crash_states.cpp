// SPDX-License-Identifier: MIT
// Records the file changes of a traced child and enumerates the states a power cut could leave of them.
#include "crash_states.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <map>
#include <random>
#include <set>
#include <unordered_set>
#include <utility>

namespace kova::test {
namespace {

// The registers of one system call stop.
struct SyscallRegisters {
    // No call has the number -1, and Is rejects negative candidates, so registers that were never
    // read match no call.
    long number = -1;
    unsigned long args[6] = {};
    // Meaningful at the exit stop only. At the entry stop the call has not run yet, which is why
    // Exit reads the registers a second time.
    long result = 0;
};

// Fills out from the stopped thread tid. It returns false and leaves out untouched when ptrace
// fails or the architecture is neither of the two handled ones.
bool ReadRegisters(pid_t tid, SyscallRegisters &out) {
#if defined(__x86_64__) || defined(__aarch64__)
    user_regs_struct regs{};
    iovec io{&regs, sizeof(regs)};
    // PTRACE_GETREGSET exists on both architectures. The kernel writes at most the length given in
    // the iovec.
    if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void *>(NT_PRSTATUS), &io) != 0) {
        return false;
    }
#if defined(__x86_64__)
    // The kernel reuses rax for the result, so the number of the call has to come from orig_rax.
    out.number = static_cast<long>(regs.orig_rax);
    // The fourth argument is in r10 and not in rcx as for a function call, because the syscall
    // instruction overwrites rcx.
    const unsigned long args[6] = {regs.rdi, regs.rsi, regs.rdx, regs.r10, regs.r8, regs.r9};
    out.result = static_cast<long>(regs.rax);
#else
    out.number = static_cast<long>(regs.regs[8]);
    const unsigned long args[6] = {regs.regs[0], regs.regs[1], regs.regs[2],
                                   regs.regs[3], regs.regs[4], regs.regs[5]};
    // Register x0 carries the first argument on entry and the result on exit. The arguments are
    // therefore valid from the entry stop only, and Exit takes them from the saved entry and just
    // the result from its own reading.
    out.result = static_cast<long>(regs.regs[0]);
#endif
    std::copy(std::begin(args), std::end(args), std::begin(out.args));
    return true;
#else
    (void)tid;
    (void)out;
    return false;
#endif
}

// The test for a negative candidate keeps the constants that are -1 here from matching a number of
// -1.
bool Is(long number, long candidate) { return candidate >= 0 && number == candidate; }

// Syscall numbers that this architecture may not have are -1.
#ifdef SYS_open
constexpr long kOpen = SYS_open;
#else
constexpr long kOpen = -1;
#endif
#ifdef SYS_creat
constexpr long kCreat = SYS_creat;
#else
constexpr long kCreat = -1;
#endif
#ifdef SYS_rename
constexpr long kRename = SYS_rename;
#else
constexpr long kRename = -1;
#endif
#ifdef SYS_unlink
constexpr long kUnlink = SYS_unlink;
#else
constexpr long kUnlink = -1;
#endif
#ifdef SYS_link
constexpr long kLink = SYS_link;
#else
constexpr long kLink = -1;
#endif
#ifdef SYS_chmod
constexpr long kChmod = SYS_chmod;
#else
constexpr long kChmod = -1;
#endif
#ifdef SYS_renameat
constexpr long kRenameAt = SYS_renameat;
#else
constexpr long kRenameAt = -1;
#endif
#ifdef SYS_sendfile
constexpr long kSendfile = SYS_sendfile;
#else
constexpr long kSendfile = -1;
#endif

// Returns the empty string when the link cannot be read. readlink adds no terminating zero, so the
// string is built from the returned length.
std::string ReadLink(const std::string &path) {
    char buffer[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// Copies a zero-terminated string out of the memory of a stopped thread. An address that cannot be
// read gives the empty string, which NameInDirectory then treats as no name.
std::string ReadTraceeString(pid_t tid, unsigned long address) {
    const std::string memPath = "/proc/" + std::to_string(tid) + "/mem";
    const int fd = open(memPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    std::string text;
    char chunk[256];
    // The length of the string is not known beforehand, so it is read in chunks until a zero byte,
    // a failed read or PATH_MAX bytes, whichever comes first.
    for (off_t offset = static_cast<off_t>(address); text.size() < PATH_MAX; offset += sizeof(chunk)) {
        const ssize_t got = pread(fd, chunk, sizeof(chunk), offset);
        if (got <= 0) {
            break;
        }
        const auto end = std::find(chunk, chunk + got, '\0');
        text.append(chunk, end);
        if (end != chunk + got) {
            break;
        }
    }
    close(fd);
    return text;
}

// Identifies a file independently of its names: a rename or a second hard link keeps both numbers.
// An inode number can be given out again after a removal, so an id stands for one file only while
// that file exists.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator<(const FileId &other) const {
        return std::tie(device, inode) < std::tie(other.device, other.inode);
    }
    bool operator==(const FileId &other) const { return device == other.device && inode == other.inode; }
};

// With follow, a link such as /proc/<tid>/fd/<n> gives the file behind it. Without it, a symbolic
// link gives its own id, which suits calls such as rename that act on the link itself. Returns
// nullopt when nothing is there.
std::optional<FileId> IdOf(const std::string &path, bool follow) {
    struct stat status {};
    if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0) {
        return std::nullopt;
    }
    return FileId{status.st_dev, status.st_ino};
}

// Takes a snapshot of the whole content and the mode. Opening /proc/<tid>/fd/<n> of a regular file
// makes a new file description, so reading here does not move the offset of the traced program.
// O_NONBLOCK keeps the open from waiting if the path is a FIFO.
std::optional<FileVersion> ReadVersion(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    FileVersion version;
    struct stat status {};
    if (fstat(fd, &status) == 0) {
        // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
        version.mode = status.st_mode & 07777;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0) {
            break;
        }
        version.data.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return version;
}

// What one traced thread is in the middle of.
struct ThreadState {
    // Entry and exit stops look the same to the tracer. They alternate for each thread, so this
    // flag tells which one comes next.
    bool inSyscall = false;
    SyscallRegisters entry;
    // Resolved at entry: names in the directory ("" when elsewhere), whether
    // the first existed, and the file it named.
    std::string name;
    std::string target;
    // Tells at exit whether an open created the name: the flags of the call alone do not say so,
    // since O_CREAT also opens existing files.
    bool existed = false;
    // Taken at entry because a successful rename or unlink has removed the name by the time of the
    // exit stop.
    std::optional<FileId> file;
};

class Recorder {
public:
    // Records the names and contents from before the body runs. The directory is made canonical
    // first, since NameInDirectory compares it as text with canonical parents.
    explicit Recorder(const std::string &directory) : directory_(Canonical(directory)) {
        // Lets Exit recognise an fsync of a descriptor that is open on the directory itself.
        directoryId_ = IdOf(directory_, true);
        if (DIR *listing = opendir(directory_.c_str())) {
            while (const dirent *entry = readdir(listing)) {
                const std::string name = entry->d_name;
                const std::string path = directory_ + "/" + name;
                struct stat status {};
                // lstat does not follow symbolic links, so a link to a regular file is skipped
                // along with subdirectories and other special entries.
                if (name == "." || name == ".." || lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                    continue;
                }
                // Two names that are hard links of one file have the same id and so get the same
                // file number.
                const int file = FileFor(FileId{status.st_dev, status.st_ino}, path);
                trace_.initialNames.emplace_back(name, file);
            }
            closedir(listing);
        }
        // readdir promises no order, so the names are sorted. The file numbers keep the order of
        // the listing.
        std::sort(trace_.initialNames.begin(), trace_.initialNames.end());
    }

    Trace Run(const std::function<int()> &body);

private:
    // Falls back to the path as given when it cannot be resolved, for example because the parent
    // does not exist.
    static std::string Canonical(const std::string &path) {
        char resolved[PATH_MAX];
        return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
    }

    // The name inside the directory that path (relative to dirfd) gives, or "".
    std::string NameInDirectory(pid_t tid, long dirfd, const std::string &path) const {
        if (path.empty()) {
            return std::string();
        }
        std::string full = path;
        if (path[0] != '/') {
            // A relative path counts from the working directory or descriptor of the traced
            // thread, not of the tracer, so the base is read from its /proc entry.
            const std::string base = dirfd == AT_FDCWD ? ReadLink(Proc(tid) + "/cwd")
                                                       : ReadLink(Proc(tid) + "/fd/" + std::to_string(dirfd));
            full = base + "/" + path;
        }
        // Only the parent is resolved, so the last component may be missing or a symbolic link.
        // With the directory /tmp/d, the path ../d/a from /tmp/d becomes /tmp/d/../d/a. Its parent
        // resolves to /tmp/d and the result is a. A slash is found in either case, as full is
        // absolute or was joined with one.
        const size_t slash = full.rfind('/');
        const std::string parent = slash == 0 ? "/" : full.substr(0, slash);
        const std::string name = full.substr(slash + 1);
        if (name.empty() || name == "." || name == ".." || Canonical(parent) != directory_) {
            return std::string();
        }
        return name;
    }

    static std::string Proc(pid_t tid) { return "/proc/" + std::to_string(tid); }
    // The register is 64 bits wide but a descriptor is an int, so the cast drops the upper half,
    // which the kernel ignores too.
    static std::string FdPath(pid_t tid, unsigned long fd) {
        return Proc(tid) + "/fd/" + std::to_string(static_cast<int>(fd));
    }

    // Gives the number of a file, an index into trace_.files, and on first sight stores its
    // present content as its first version. An unreadable file starts with an empty version, so
    // trace_.files[file] has at least one entry from then on.
    int FileFor(const FileId &id, const std::string &readPath) {
        const auto found = ids_.find(id);
        if (found != ids_.end()) {
            return found->second;
        }
        const int file = static_cast<int>(trace_.files.size());
        ids_.emplace(id, file);
        // The size is taken before the push below, so it is the index that the new version is
        // about to get.
        trace_.files.push_back({trace_.versions.size()});
        trace_.versions.push_back(ReadVersion(readPath).value_or(FileVersion{}));
        return file;
    }

    // Gives nullopt for files that were not recorded. That is how writes to descriptors outside
    // the directory, such as sockets or logs, are ignored.
    std::optional<int> KnownFile(const std::optional<FileId> &id) const {
        if (!id) {
            return std::nullopt;
        }
        const auto found = ids_.find(*id);
        return found == ids_.end() ? std::nullopt : std::optional<int>(found->second);
    }

    // Adds a version and its event only if the content or the mode differs from the latest
    // version, so writing the same bytes again leaves no trace. A file that cannot be read now is
    // left as it was.
    void NoteContent(int file, const std::string &readPath) {
        const std::optional<FileVersion> now = ReadVersion(readPath);
        if (!now) {
            return;
        }
        const FileVersion &last = trace_.versions[trace_.files[file].back()];
        if (last.data == now->data && last.mode == now->mode) {
            return;
        }
        // Both lines that store the index rely on their place: this one before the push, where the
        // size is the new index, and the event after it, where the size minus one is.
        trace_.files[file].push_back(trace_.versions.size());
        trace_.versions.push_back(*now);
        trace_.events.push_back({TraceEvent::Kind::kVersion, file, trace_.versions.size() - 1, "", ""});
    }

    // Reads through the descriptor rather than by name, so the content is still found after the
    // file was renamed or unlinked while open.
    void NoteContentOfDescriptor(pid_t tid, unsigned long fd) {
        const std::string path = FdPath(tid, fd);
        if (const auto file = KnownFile(IdOf(path, true))) {
            NoteContent(*file, path);
        }
    }

    void Entry(pid_t tid, ThreadState &state);
    void Exit(pid_t tid, ThreadState &state);

    std::string directory_;
    std::optional<FileId> directoryId_;
    // Maps the files that exist now to their numbers. Exit removes an entry when an inode number
    // turns up again under a newly created name.
    std::map<FileId, int> ids_;
    Trace trace_;
};

// Resolves the names of a call before the kernel runs it. Afterwards a source name may be gone, a
// new name can no longer be told from an old one, and the thread's path buffers may have changed.
// Calls that take no path leave the state empty.
void Recorder::Entry(pid_t tid, ThreadState &state) {
    const SyscallRegisters &r = state.entry;
    const long n = r.number;
    state.name.clear();
    state.target.clear();
    state.existed = false;
    state.file.reset();
    const auto nameAt = [&](long dirfd, unsigned long address) {
        return NameInDirectory(tid, dirfd, ReadTraceeString(tid, address));
    };
    long fromDir = AT_FDCWD;
    unsigned long from = 0;
    long toDir = AT_FDCWD;
    unsigned long to = 0;
    bool twoNames = false;
    if (Is(n, kOpen) || Is(n, kCreat) || Is(n, kUnlink) || Is(n, kChmod)) {
        state.name = nameAt(AT_FDCWD, r.args[0]);
    } else if (Is(n, SYS_openat) || Is(n, SYS_unlinkat) || Is(n, SYS_fchmodat)) {
        // The cast to int matters for AT_FDCWD, which is negative: a register holding it with a
        // zero upper half would not compare equal as a long.
        state.name = nameAt(static_cast<int>(r.args[0]), r.args[1]);
    } else if (Is(n, SYS_truncate)) {
        state.name = nameAt(AT_FDCWD, r.args[0]);
    } else if (Is(n, kRename) || Is(n, kLink)) {
        from = r.args[0];
        to = r.args[1];
        twoNames = true;
    } else if (Is(n, kRenameAt) || Is(n, SYS_renameat2) || Is(n, SYS_linkat)) {
        fromDir = static_cast<int>(r.args[0]);
        from = r.args[1];
        toDir = static_cast<int>(r.args[2]);
        to = r.args[3];
        twoNames = true;
    }
    if (twoNames) {
        const std::string fromPath = ReadTraceeString(tid, from);
        state.name = NameInDirectory(tid, fromDir, fromPath);
        // The target need not exist yet, since only its parent directory is resolved.
        state.target = NameInDirectory(tid, toDir, ReadTraceeString(tid, to));
        if (!state.target.empty() || !state.name.empty()) {
            // The file that the source names, as seen from the tracer.
            std::string full = fromPath;
            if (!fromPath.empty() && fromPath[0] != '/') {
                const std::string base = fromDir == AT_FDCWD
                                             ? ReadLink(Proc(tid) + "/cwd")
                                             : ReadLink(FdPath(tid, static_cast<unsigned long>(fromDir)));
                full = base + "/" + fromPath;
            }
            // Not limited to the directory: a file that is moved in from elsewhere needs its id
            // too, so that Exit can give it a number.
            state.file = IdOf(full, false);
        }
        return;
    }
    if (!state.name.empty()) {
        state.file = IdOf(directory_ + "/" + state.name, false);
        state.existed = state.file.has_value();
    }
}

// Turns a finished call into events, using the arguments and names saved at entry and the result
// from the registers now. The thread is still stopped, so the file is read before this thread can
// change it again.
void Recorder::Exit(pid_t tid, ThreadState &state) {
    SyscallRegisters now;
    if (!ReadRegisters(tid, now)) {
        return;
    }
    const SyscallRegisters &r = state.entry;
    const long n = r.number;
    // The kernel reports errors as results from -4095 to -1. A missing file gives -2, for example,
    // and such a call adds no event.
    if (now.result < 0 && now.result > -4096) {
        return;
    }
    const std::string named = state.name.empty() ? std::string() : directory_ + "/" + state.name;
    if (Is(n, kOpen) || Is(n, kCreat) || Is(n, SYS_openat)) {
        if (state.name.empty()) {
            return;
        }
        // The result of an open is the new descriptor. Reading through it works even if another
        // thread has renamed the file by now.
        const std::string path = FdPath(tid, static_cast<unsigned long>(now.result));
        const std::optional<FileId> id = IdOf(path, true);
        if (!id) {
            return;
        }
        if (!state.existed) {
            // A new file, also when it took the number of one removed before.
            ids_.erase(*id);
            const int file = FileFor(*id, path);
            trace_.events.push_back({TraceEvent::Kind::kLink, file, 0, state.name, ""});
        } else if (const auto file = KnownFile(id)) {
            // An open with O_TRUNC empties an existing file, which becomes a version here. Any
            // other open finds the content unchanged and adds nothing.
            NoteContent(*file, path);
        }
    } else if (Is(n, SYS_write) || Is(n, SYS_pwrite64) || Is(n, SYS_writev) || Is(n, SYS_pwritev) ||
               Is(n, SYS_pwritev2) || Is(n, SYS_ftruncate) || Is(n, SYS_fallocate) || Is(n, SYS_fchmod) ||
               Is(n, kSendfile)) {
        // All of these calls have the changed file as their first argument, sendfile included,
        // whose first descriptor is the output.
        NoteContentOfDescriptor(tid, r.args[0]);
    } else if (Is(n, SYS_copy_file_range) || Is(n, SYS_splice)) {
        // For these two the output descriptor is the third argument, after the input and its
        // offset.
        NoteContentOfDescriptor(tid, r.args[2]);
    } else if (Is(n, SYS_truncate) || Is(n, kChmod) || Is(n, SYS_fchmodat)) {
        if (const auto file = KnownFile(state.file)) {
            NoteContent(*file, named);
        }
    } else if (Is(n, SYS_fsync) || Is(n, SYS_fdatasync)) {
        const std::string path = FdPath(tid, r.args[0]);
        const std::optional<FileId> id = IdOf(path, true);
        if (id && directoryId_ && *id == *directoryId_) {
            trace_.events.push_back({TraceEvent::Kind::kSyncDir, -1, 0, "", ""});
        } else if (const auto file = KnownFile(id)) {
            // Picks up changes made without a write call, such as through a shared mapping. It
            // must come before the sync event, because Named takes only the versions ahead of a
            // sync as flushed by it.
            NoteContent(*file, path);
            trace_.events.push_back({TraceEvent::Kind::kSync, *file, 0, "", ""});
        }
    } else if (Is(n, SYS_sync) || Is(n, SYS_syncfs)) {
        trace_.events.push_back({TraceEvent::Kind::kSyncAll, -1, 0, "", ""});
    } else if (Is(n, kUnlink) || (Is(n, SYS_unlinkat) && (r.args[2] & AT_REMOVEDIR) == 0)) {
        if (!state.name.empty() && state.existed) {
            trace_.events.push_back(
                {TraceEvent::Kind::kUnlink, KnownFile(state.file).value_or(-1), 0, state.name, ""});
        }
    } else if (Is(n, kRename) || Is(n, kRenameAt) || Is(n, SYS_renameat2) || Is(n, kLink) || Is(n, SYS_linkat)) {
        const bool link = Is(n, kLink) || Is(n, SYS_linkat);
        // Seen from the directory, a rename to a place outside is a removal of the source name. A
        // link to outside changes nothing here.
        if (!state.file || state.target.empty()) {
            if (!link && !state.name.empty()) {
                trace_.events.push_back({TraceEvent::Kind::kUnlink, -1, 0, state.name, ""});
            }
            return;
        }
        // A file that came from outside gets its number here. It is read under the target name
        // because after a rename the source name no longer exists.
        const int file = FileFor(*state.file, directory_ + "/" + state.target);
        // A file renamed into the directory from elsewhere is just a new name in it, the same as a
        // hard link.
        if (link || state.name.empty()) {
            trace_.events.push_back({TraceEvent::Kind::kLink, file, 0, state.target, ""});
        } else {
            trace_.events.push_back({TraceEvent::Kind::kRename, file, 0, state.name, state.target});
        }
    }
}

// Runs body in a forked child and stops it at the start and end of each system call, so Entry and
// Exit see the directory around each change. At the end it replays the trace and compares it with
// the real directory. Differences and failures to start are reported in recorderProblem.
Trace Recorder::Run(const std::function<int()> &body) {
    const pid_t child = fork();
    if (child < 0) {
        trace_.recorderProblem = "fork failed";
        return trace_;
    }
    if (child == 0) {
        // Bounded: a body that hangs ends with the alarm.
        alarm(60);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(125);
        }
        // Waits here until the parent has set its options, otherwise the first calls of body could
        // run unseen.
        raise(SIGSTOP);
        // This status stays if body throws. A child that could not be traced exits with 125
        // instead.
        int result = 126;
        try {
            result = body();
        } catch (...) {
        }
        // _exit skips the exit handlers and the unwritten stdio buffers that the fork copied from
        // the parent, which would otherwise run or be written twice.
        _exit(result);
    }
    int status = 0;
    // A child whose PTRACE_TRACEME failed has exited instead of stopping and ends up here as well.
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        trace_.recorderProblem = "the child did not stop for the tracer";
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return trace_;
    }
    // TRACESYSGOOD marks system call stops with an extra bit so they differ from a real SIGTRAP,
    // TRACECLONE attaches new threads by itself, and EXITKILL ends the child if the tracer dies.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL));
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    std::map<pid_t, ThreadState> threads;
    threads[child] = ThreadState{};
    for (;;) {
        // Waits for whichever thread stops next. __WALL includes threads made by clone, which do
        // not report with SIGCHLD.
        const pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            threads.erase(tid);
            // The leader's end is reported after its threads'. The test's
            // other children (its server) are never waited for beyond it.
            if (tid == child) {
                // A child that a signal ended, such as the one from its alarm, gives -1.
                trace_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            continue;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        const int signal = WSTOPSIG(status);
        // Must be read before the next line, which creates the entry for a thread not seen before.
        const bool known = threads.count(tid) != 0;
        ThreadState &state = threads[tid];
        long deliver = 0;
        if (signal == (SIGTRAP | 0x80)) {
            if (!state.inSyscall) {
                if (ReadRegisters(tid, state.entry)) {
                    Entry(tid, state);
                }
                state.inSyscall = true;
            } else {
                Exit(tid, state);
                state.inSyscall = false;
            }
        } else if ((status >> 16) != 0 || (signal == SIGSTOP && !known)) {
            // A ptrace event, or a new thread's first stop.
        } else {
            // A real signal for the thread. The stop held it back, so it has to be handed on when
            // the thread resumes or the program would never get it.
            deliver = signal;
        }
        // Lets the thread run to its next system call boundary. Each stop needs this, or the
        // thread would stay stopped and the loop could wait forever.
        ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void *>(deliver));
    }
    // Every change must have been seen: the directory as the trace leaves it
    // is the directory as it is.
    std::map<std::string, int> names(trace_.initialNames.begin(), trace_.initialNames.end());
    // Replays the name events over the initial names, the same way ApplyName does it for the
    // enumeration.
    for (const TraceEvent &event : trace_.events) {
        if (event.kind == TraceEvent::Kind::kLink) {
            names[event.name] = event.file;
        } else if (event.kind == TraceEvent::Kind::kUnlink) {
            names.erase(event.name);
        } else if (event.kind == TraceEvent::Kind::kRename) {
            names.erase(event.name);
            names[event.target] = event.file;
        }
    }
    for (const auto &[name, file] : names) {
        const std::optional<FileVersion> actual = ReadVersion(directory_ + "/" + name);
        // The last entry is the latest version. It differs from the real file if a change went
        // past the watched calls, such as a write to a mapping with no fsync after it.
        const FileVersion &recorded = trace_.versions[trace_.files[file].back()];
        if (!actual || actual->data != recorded.data || actual->mode != recorded.mode) {
            trace_.recorderProblem += "the recorded content of " + name + " is not the one at the end; ";
        }
    }
    // The check above covers names that the trace knows. This one finds regular files that the
    // trace does not.
    if (DIR *listing = opendir(directory_.c_str())) {
        while (const dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            struct stat status2 {};
            if (name != "." && name != ".." && lstat((directory_ + "/" + name).c_str(), &status2) == 0 &&
                S_ISREG(status2.st_mode) && names.count(name) == 0) {
                trace_.recorderProblem += name + " appeared unrecorded; ";
            }
        }
        closedir(listing);
    }
    return trace_;
}

// The states of one enumeration, each counted and visited once. A state is
// known by a 64-bit FNV-1a hash of its content, mode and moment: among the
// few hundred thousand states at most that a trace gives, two share one with
// a chance far below one in a million.
class StateSink {
public:
    // Keeps a reference, so the function must outlive the sink.
    explicit StateSink(const std::function<void(const CrashState &)> &visit) : visit_(visit) {}
    // Calls visit_ the first time a state is offered and drops repeats, which are common because
    // neighbouring crash moments share most of their states.
    void Offer(const CrashState &state) {
        std::uint64_t hash = 14695981039346656037ULL;
        const auto mix = [&hash](unsigned char byte) {
            hash ^= byte;
            hash *= 1099511628211ULL;
        };
        mix(state.afterTheEnd ? 1 : 0);
        // Tells a missing file from an empty one, which would otherwise differ only by the bytes
        // of its mode.
        mix(state.file ? 1 : 0);
        if (state.file) {
            for (int shift = 0; shift < 32; shift += 8) {
                mix(static_cast<unsigned char>(state.file->mode >> shift));
            }
            for (const char c : state.file->data) {
                mix(static_cast<unsigned char>(c));
            }
        }
        if (seen_.insert(hash).second) {
            visit_(state);
        }
    }
    std::size_t count() const { return seen_.size(); }

private:
    const std::function<void(const CrashState &)> &visit_;
    std::unordered_set<std::uint64_t> seen_;
};

// Calls fn with each chosen assignment of a content to each piece, piece p
// taking one of allowed[p] (indexes of contents, in the order of their
// moments). Sampled assignments give a piece whose choice it may not take the
// latest content it may.
void ForEachAssignment(const std::vector<const std::vector<std::size_t> *> &allowed, std::size_t contents,
                       const CrashStateBounds &bounds,
                       const std::function<void(const std::vector<std::size_t> &)> &fn) {
    // If the number of combinations is within bounds.exhaustiveUpTo, all of them are tried.
    // Otherwise three kinds of samples are taken: one content for the whole file, two contents
    // split at a boundary, and random mixtures. The same assignment may come up twice, which
    // StateSink filters by state.
    const std::size_t pieces = allowed.size();
    std::vector<std::size_t> assignment(pieces, 0);
    std::size_t total = 1;
    // Stops multiplying as soon as the limit is passed, so the product does not go on growing for
    // large files. With no pieces it stays 1, which stands for the one empty assignment.
    for (std::size_t p = 0; p < pieces && total <= bounds.exhaustiveUpTo; ++p) {
        total *= allowed[p]->size();
    }
    if (total <= bounds.exhaustiveUpTo) {
        for (std::size_t i = 0; i < total; ++i) {
            // Reads i as a number whose digits have a different base for each piece. With 2 and 3
            // allowed contents, i = 5 gives piece 0 the choice 5 % 2 = 1 and leaves 2, and piece 1
            // the choice 2 % 3 = 2. The values 0 to 5 cover each pair once.
            std::size_t rest = i;
            for (std::size_t p = 0; p < pieces; ++p) {
                assignment[p] = (*allowed[p])[rest % allowed[p]->size()];
                rest /= allowed[p]->size();
            }
            fn(assignment);
        }
        return;
    }
    const auto offer = [&](const std::function<std::size_t(std::size_t)> &choose) {
        for (std::size_t p = 0; p < pieces; ++p) {
            const std::size_t wanted = choose(p);
            const std::vector<std::size_t> &may = *allowed[p];
            assignment[p] = std::find(may.begin(), may.end(), wanted) != may.end() ? wanted : may.back();
        }
        fn(assignment);
    };
    // The whole file as it was at one moment, for each content.
    for (std::size_t v = 0; v < contents; ++v) {
        offer([v](std::size_t) { return v; });
    }
    // A file of n pieces has only n - 1 boundaries inside it.
    const std::size_t splits = std::min(bounds.splits, pieces - 1);
    for (std::size_t a = 0; a < contents; ++a) {
        for (std::size_t b = 0; b < contents; ++b) {
            for (std::size_t s = 1; a != b && s <= splits; ++s) {
                // Spreads the boundaries evenly: 10 pieces and 3 splits give 10 / 4 = 2, 20 / 4 =
                // 5 and 30 / 4 = 7. As splits is below pieces, neither side is empty. Both orders
                // of a and b are tried, so a new head with an old tail occurs as well as the
                // reverse.
                const std::size_t boundary = s * pieces / (splits + 1);
                offer([=](std::size_t p) { return p < boundary ? a : b; });
            }
        }
    }
    // The constant seed makes each run sample the same assignments, so a failing state can be
    // reproduced.
    std::mt19937 generator(0x6b657973u);
    for (std::size_t r = 0; r < bounds.random; ++r) {
        offer([&](std::size_t) { return generator() % contents; });
    }
}

// Tells whether an event changes names, a size or a mode. It moves lastVersion along as it goes,
// so it has to be called once for each event and in order. Overwriting bytes without changing the
// length is not metadata: a version from 100 to 100 bytes with the same mode gives false.
bool IsMetadata(const Trace &trace, const TraceEvent &event, std::vector<std::size_t> &lastVersion) {
    switch (event.kind) {
        case TraceEvent::Kind::kLink:
        case TraceEvent::Kind::kUnlink:
        case TraceEvent::Kind::kRename:
            return true;
        case TraceEvent::Kind::kVersion: {
            const FileVersion &before = trace.versions[lastVersion[event.file]];
            const FileVersion &after = trace.versions[event.version];
            lastVersion[event.file] = event.version;
            return before.data.size() != after.data.size() || before.mode != after.mode;
        }
        default:
            return false;
    }
}

bool IsSync(const TraceEvent &event) {
    return event.kind == TraceEvent::Kind::kSync || event.kind == TraceEvent::Kind::kSyncDir ||
           event.kind == TraceEvent::Kind::kSyncAll;
}

// Versions and syncs leave the names alone. A rename replaces whatever the target named before,
// and erasing the source first keeps the name when both are the same.
void ApplyName(const TraceEvent &event, std::map<std::string, int> &names) {
    if (event.kind == TraceEvent::Kind::kLink) {
        names[event.name] = event.file;
    } else if (event.kind == TraceEvent::Kind::kUnlink) {
        names.erase(event.name);
    } else if (event.kind == TraceEvent::Kind::kRename) {
        names.erase(event.name);
        names[event.target] = event.file;
    }
}

class Enumeration {
public:
    Enumeration(const Trace &trace, const std::string &name, FileSystemModel model, const CrashStateBounds &bounds,
                StateSink &sink)
        : trace_(trace), name_(name), model_(model), bounds_(bounds), sink_(sink) {
        // Each file starts from its first version, which has no event of its own.
        std::vector<std::size_t> lastVersion;
        for (const auto &versions : trace.files) {
            lastVersion.push_back(versions.front());
        }
        for (const TraceEvent &event : trace.events) {
            metadata_.push_back(IsMetadata(trace, event, lastVersion));
        }
    }

    // Offers the states a crash can leave when the first k events have happened. It first works
    // out which names may be on disk and then lets Named vary the content of the file under each
    // set of names.
    void CrashAt(std::size_t k) {
        afterTheEnd_ = k == trace_.events.size();
        // One past the last sync of any kind. In the ordered model a sync of one file also commits
        // the metadata changes made before it, so the metadata cannot fall back behind this point.
        std::size_t floor = 0;
        // One past the last sync of the directory or of everything. In the other model a sync of a
        // file alone does not make its name durable.
        std::size_t directoryFloor = 0;
        for (std::size_t i = 0; i < k; ++i) {
            if (IsSync(trace_.events[i])) {
                floor = i + 1;
            }
            if (trace_.events[i].kind == TraceEvent::Kind::kSyncDir ||
                trace_.events[i].kind == TraceEvent::Kind::kSyncAll) {
                directoryFloor = i + 1;
            }
        }
        if (model_ == FileSystemModel::kOrderedMetadata) {
            // Here metadata reaches the disk in order, so the disk holds a prefix of m events.
            // With link, version, sync, rename and k = 4, floor is 3: m = 3 still has the old name
            // and m = 4 the new one.
            for (std::size_t m = floor; m <= k; ++m) {
                // If event m - 1 is not metadata, m gives the same names, size and mode as m - 1.
                if (m != floor && !metadata_[m - 1]) {
                    continue;
                }
                std::map<std::string, int> names(trace_.initialNames.begin(), trace_.initialNames.end());
                for (std::size_t i = 0; i < m; ++i) {
                    ApplyName(trace_.events[i], names);
                }
                Named(names, k, m);
            }
            return;
        }
        // In this model each name change since the last directory sync may or may not have reached
        // the disk, independently of the others.
        std::map<std::string, int> durable(trace_.initialNames.begin(), trace_.initialNames.end());
        std::vector<std::size_t> pending;
        for (std::size_t i = 0; i < k; ++i) {
            const TraceEvent &event = trace_.events[i];
            const bool nameEvent = event.kind == TraceEvent::Kind::kLink ||
                                   event.kind == TraceEvent::Kind::kUnlink ||
                                   event.kind == TraceEvent::Kind::kRename;
            if (nameEvent && i < directoryFloor) {
                ApplyName(event, durable);
            } else if (nameEvent) {
                pending.push_back(i);
            }
        }
        // Three pending events give 8 subsets. Only the first twelve take part, which holds the
        // count at 4096 for one crash moment.
        const std::size_t subsets = std::size_t{1} << std::min<std::size_t>(pending.size(), 12);
        for (std::size_t subset = 0; subset < subsets; ++subset) {
            std::map<std::string, int> names = durable;
            for (std::size_t j = 0; j < pending.size() && j < 12; ++j) {
                // Bit j stands for pending event j, so subset 5 applies events 0 and 2, in the
                // order in which they happened. A rename is a single event and so is never half
                // applied.
                if ((subset >> j) & 1U) {
                    ApplyName(trace_.events[pending[j]], names);
                }
            }
            Named(names, k, k);
        }
    }

private:
    // The version of file as of event index end (exclusive).
    std::size_t VersionBefore(int file, std::size_t end) const {
        // The first version holds until a version event before end replaces it, so end = 0 gives
        // the content from before the recording or at creation.
        std::size_t version = trace_.files[file].front();
        for (std::size_t i = 0; i < end; ++i) {
            const TraceEvent &event = trace_.events[i];
            if (event.kind == TraceEvent::Kind::kVersion && event.file == file) {
                version = event.version;
            }
        }
        return version;
    }

    // Offers each state of the file that name_ refers to under names, for a crash after k events
    // with the metadata as of event m. The size and mode come from the metadata, and each piece of
    // the content comes from one of the versions that may be on disk.
    void Named(const std::map<std::string, int> &names, std::size_t k, std::size_t m) {
        const auto found = names.find(name_);
        if (found == names.end() || found->second < 0) {
            // A missing file is a state of its own that the visitor has to handle.
            sink_.Offer(CrashState{std::nullopt, afterTheEnd_});
            return;
        }
        const int file = found->second;
        // The versions since the file's last flush before k: the flushed one first.
        std::size_t synced = 0;
        // A sync of the directory does not count, as it flushes names and not the data of the
        // file.
        for (std::size_t i = 0; i < k; ++i) {
            const TraceEvent &event = trace_.events[i];
            if ((event.kind == TraceEvent::Kind::kSync && event.file == file) ||
                event.kind == TraceEvent::Kind::kSyncAll) {
                synced = i + 1;
            }
        }
        // With the events v1, sync, v2, v3 and a crash after them, the candidates are v1, v2 and
        // v3: the sync rules out the version before v1.
        std::vector<std::size_t> candidates{VersionBefore(file, synced)};
        for (std::size_t i = synced; i < k; ++i) {
            const TraceEvent &event = trace_.events[i];
            if (event.kind == TraceEvent::Kind::kVersion && event.file == file) {
                candidates.push_back(event.version);
            }
        }
        std::set<std::size_t> sizes;
        std::set<mode_t> modes;
        if (model_ == FileSystemModel::kOrderedMetadata) {
            // The size and mode were changed by metadata events, so the prefix m fixes them to one
            // pair.
            const FileVersion &atPrefix = trace_.versions[VersionBefore(file, m)];
            sizes.insert(atPrefix.data.size());
            modes.insert(atPrefix.mode);
        } else {
            // Without an order, any candidate size can meet any candidate mode, even from
            // different versions.
            for (const std::size_t c : candidates) {
                sizes.insert(trace_.versions[c].data.size());
                modes.insert(trace_.versions[c].mode);
            }
        }
        // Versions that differ only in their mode give a piece the same bytes.
        std::vector<const std::string *> contents;
        // Both lists hold indexes into contents: anyMoment has each distinct content, and
        // sincePrefix those that the file had at moment m or later.
        std::vector<std::size_t> anyMoment;
        std::vector<std::size_t> sincePrefix;
        const std::size_t atPrefix = VersionBefore(file, m);
        bool reachedPrefix = false;
        for (const std::size_t c : candidates) {
            const std::string &data = trace_.versions[c].data;
            auto match =
                std::find_if(contents.begin(), contents.end(), [&](const std::string *d) { return *d == data; });
            // For candidates with the bytes A, B, A and the metadata at B, contents becomes A, B,
            // anyMoment 0, 1 and sincePrefix 1, 0. A is in the last list because the file had
            // those bytes again after m.
            const std::size_t index = static_cast<std::size_t>(match - contents.begin());
            if (match == contents.end()) {
                contents.push_back(&data);
                anyMoment.push_back(index);
            }
            reachedPrefix = reachedPrefix || c == atPrefix;
            if (reachedPrefix && std::find(sincePrefix.begin(), sincePrefix.end(), index) == sincePrefix.end()) {
                sincePrefix.push_back(index);
            }
        }
        // With ordered metadata, the data of blocks that the file gained
        // since its flush reaches the disk before the size that covers them:
        // such a piece holds the content of the moment of the metadata or later.
        const std::size_t durableSize = trace_.versions[candidates.front()].data.size();
        for (const std::size_t size : sizes) {
            // Rounds up so that a partial last piece counts: 10 bytes in pieces of 4 make (10 + 3)
            // / 4 = 3. The piece size must not be zero.
            const std::size_t pieces = (size + bounds_.pieceSize - 1) / bounds_.pieceSize;
            std::vector<const std::vector<std::size_t> *> allowed;
            for (std::size_t p = 0; p < pieces; ++p) {
                // Counts a piece as gained only if it starts at or past the flushed size. With
                // pieces of 4096 and 5000 flushed bytes, piece 1 starts at 4096 and may hold old
                // data, while piece 2 at 8192 is gained.
                const bool gained = p * bounds_.pieceSize >= durableSize;
                allowed.push_back(model_ == FileSystemModel::kOrderedMetadata && gained && !sincePrefix.empty()
                                      ? &sincePrefix
                                      : &anyMoment);
            }
            ForEachAssignment(allowed, contents.size(), bounds_, [&](const std::vector<std::size_t> &assignment) {
                FileVersion image;
                // Bytes that the chosen content does not reach stay zero. With size 10, pieces of
                // 4 and a content of 6 bytes, piece 1 copies bytes 4 and 5 and leaves 6 and 7 as
                // zeros.
                image.data.assign(size, '\0');
                for (std::size_t p = 0; p < pieces; ++p) {
                    const std::string &source = *contents[assignment[p]];
                    const std::size_t start = p * bounds_.pieceSize;
                    const std::size_t end = std::min(size, start + bounds_.pieceSize);
                    // A content that ends before this piece has nothing to copy, and the start
                    // iterator would lie beyond its end.
                    if (start < source.size()) {
                        std::copy(source.begin() + static_cast<std::ptrdiff_t>(start),
                                  source.begin() + static_cast<std::ptrdiff_t>(std::min(end, source.size())),
                                  image.data.begin() + static_cast<std::ptrdiff_t>(start));
                    }
                }
                for (const mode_t mode : modes) {
                    image.mode = mode;
                    sink_.Offer(CrashState{image, afterTheEnd_});
                }
            });
        }
    }

    const Trace &trace_;
    // Held by reference like the trace and the bounds, so the caller's objects must outlive the
    // enumeration.
    const std::string &name_;
    FileSystemModel model_;
    const CrashStateBounds &bounds_;
    StateSink &sink_;
    // One flag for each event, worked out once in the constructor because IsMetadata needs the
    // events in order while CrashAt looks them up for many prefixes.
    std::vector<bool> metadata_;
    bool afterTheEnd_ = false;
};

}  // namespace

// Returns the reason why recording cannot work, or nullopt if it can. It finds out by trying: a
// child asks to be traced and reports the outcome in its exit status.
std::optional<std::string> TracingUnavailable() {
#if !defined(__x86_64__) && !defined(__aarch64__)
    return std::string("the recorder reads the system call registers of x86-64 and AArch64 only");
#else
    const pid_t child = fork();
    if (child < 0) {
        return std::string("fork failed");
    }
    if (child == 0) {
        _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
    }
    int status = 0;
    // A signal handler can interrupt the wait, which is then simply repeated.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::string("this process cannot trace its children (no ptrace, as under qemu-user)");
    }
    return std::nullopt;
#endif
}

// Runs body in a child process, so its changes to memory are lost to the caller and only its file
// changes and exit status come back.
Trace RecordChanges(const std::string &directory, const std::function<int()> &body) {
    Recorder recorder(directory);
    return recorder.Run(body);
}

// Visits each distinct state once, over all crash moments, and returns how many there were.
std::size_t CrashStates(const Trace &trace, const std::string &name, FileSystemModel model,
                        const CrashStateBounds &bounds, const std::function<void(const CrashState &)> &visit) {
    StateSink sink(visit);
    Enumeration enumeration(trace, name, model, bounds, sink);
    // Goes from k = 0, a crash before the first event, up to and including the number of events, a
    // crash after the last one.
    for (std::size_t k = 0; k <= trace.events.size(); ++k) {
        enumeration.CrashAt(k);
    }
    return sink.count();
}

std::string DescribeTrace(const Trace &trace) {
    // Indexed by the numeric value of the kind, so the order must match the declaration of
    // TraceEvent::Kind. A new kind needs its text at the same place.
    static const char *const kKinds[] = {"version", "link", "unlink", "rename", "sync", "sync dir", "sync all"};
    std::string text;
    for (const auto &[name, file] : trace.initialNames) {
        text += "  before: " + name + " = file " + std::to_string(file) + "\n";
    }
    for (const TraceEvent &event : trace.events) {
        text += std::string("  ") + kKinds[static_cast<int>(event.kind)];
        // The number is -1 for syncs that belong to no single file and for removed names whose
        // file was not recorded.
        if (event.file >= 0) {
            text += " file " + std::to_string(event.file);
        }
        if (event.kind == TraceEvent::Kind::kVersion) {
            text += " (" + std::to_string(trace.versions[event.version].data.size()) + " bytes)";
        }
        if (!event.name.empty()) {
            text += " " + event.name;
        }
        if (!event.target.empty()) {
            text += " -> " + event.target;
        }
        text += "\n";
    }
    return text;
}

}  // namespace kova::test
