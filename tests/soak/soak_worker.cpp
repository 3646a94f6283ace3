// SPDX-License-Identifier: MIT
// One process of a soak episode: threads that call the key operations in an order drawn from a seed, signals that
// interrupt them, and a journal of every call; also the account tool that the action handler starts.
//
// Built twice: against the shipped shared library, which keeps its fixed
// paths and its 30-second time-outs, and against the internal archive with
// short time-outs (KOVA_SOAK_ARCHIVE). Both run inside the run's private root,
// where the fixed paths are the episode's own.
#undef _FORTIFY_SOURCE  // the fortified syslog is an inline wrapper we could not define over

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kovacloudservice.h"
#include "soak/soak_journal.h"
#ifdef KOVA_SOAK_ARCHIVE
#include "settings.h"
#endif

namespace {

using kova::soak::KeyDigest;
using kova::soak::NowNs;
using kova::soak::Op;

// Stays -1 in the account tool, which opens only the journal, so its syslog lines are dropped by
// WriteLine.
int gLogFd = -1;      // where this process's syslog lines go
int gJournalFd = -1;  // the episode's journal (O_APPEND: one write per line)

// Joins the text and its newline first and hands them over in one write, since threads and
// processes append to the same file and two writes could be split by another's line. SIGUSR1 may
// interrupt the write before anything is written, hence the retry on EINTR. A negative descriptor
// drops the line.
void WriteLine(int fd, const std::string &line) {
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    ssize_t written;
    do {
        written = ::write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
}

// Writes "priority text". A message longer than 2047 characters is cut to that length by
// vsnprintf.
void Record(int priority, const char *format, va_list args) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    WriteLine(gLogFd, std::to_string(priority) + " " + text);
}

// Takes the text up to the first zero byte, but never past 1024, the size of the callers' buffers.
// A buffer still full of the caller's 'x' bytes therefore yields 1024 characters instead of a read
// beyond its end.
std::string BufferText(const char *key) { return std::string(key, ::strnlen(key, 1024)); }

}  // namespace

// The library's log lines, for the run to look through.
extern "C" void syslog(int priority, const char *format, ...) {
    // A definition in the program is found before the C library's, so calls from the shared
    // library arrive here as well as those from the archive.
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

// Code built with _FORTIFY_SOURCE calls this name instead of syslog. Both must be defined, or such
// lines would go to the system log.
extern "C" void __syslog_chk(int priority, int /*flag*/, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

namespace {

// Real, effective and saved ids of user and group. All six are compared, so a privilege switch
// undone only in part (say, the effective id but not the saved one) still shows as a difference.
struct Ids {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    bool operator==(const Ids &other) const {
        return ruid == other.ruid && euid == other.euid && suid == other.suid && rgid == other.rgid &&
               egid == other.egid && sgid == other.sgid;
    }
    std::string Text() const {
        return std::to_string(ruid) + "/" + std::to_string(euid) + "/" + std::to_string(suid) + ":" +
               std::to_string(rgid) + "/" + std::to_string(egid) + "/" + std::to_string(sgid);
    }
};

Ids CurrentIds() {
    Ids ids{};
    ::getresuid(&ids.ruid, &ids.euid, &ids.suid);
    ::getresgid(&ids.rgid, &ids.egid, &ids.sgid);
    return ids;
}

// Lists the process's descriptors as "number->target", for example "7->socket:[1234]". With the
// target in the entry, a number closed and reused for something else counts as a new descriptor.
// The descriptor of the listing itself is left out because it is closed on return. The set is
// empty when /proc cannot be read.
std::set<std::string> OpenDescriptors() {
    std::set<std::string> fds;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    const int own = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        // readlink does not terminate its result. The zeroed array and the byte held back do.
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0)
            continue;
        fds.insert(std::string(entry->d_name) + "->" + target);
    }
    ::closedir(dir);
    return fds;
}

// ---- the account tool -------------------------------------------------------

// Signs out (records it) and, by mode, reads or registers the key through
// the library, as a tool of the appliance might.
int AccountTool(int mode, const char *journal, int timeoutSeconds) {
    // The journal must already exist. If it cannot be opened, the tool still does its work and
    // only the record is lost.
    gJournalFd = ::open(journal, O_WRONLY | O_APPEND | O_CLOEXEC);
#ifdef KOVA_SOAK_ARCHIVE
    // The tool is a process of its own, so it sets the short time-outs again instead of relying on
    // the worker's.
    kova::Settings settings;
    settings.connectTimeoutSeconds = timeoutSeconds;
    settings.transferTimeoutSeconds = timeoutSeconds;
    kova::SetSettings(settings);
#else
    (void)timeoutSeconds;
#endif
    const std::int64_t start = NowNs();
    const Ids ids = CurrentIds();
    // Zeroed, so a mode that makes no key call records the digest of an empty text and result 0.
    char key[1024] = {};
    int result = 0;
    switch (static_cast<kova::soak::ToolMode>(mode)) {
        case kova::soak::ToolMode::kRead:
            result = KOVACloudServiceGetApiKey(key, 0);
            break;
        case kova::soak::ToolMode::kReadOrRegister:
            result = KOVACloudServiceGetApiKey(key, 1);
            break;
        case kova::soak::ToolMode::kRegister:
            result = KOVACloudServiceRegisterApiKey(key);
            break;
        default:
            break;
    }
    // Asked for straight after the call, before the journal line is built, so that it belongs to
    // that call.
    const int code = KOVACloudServiceGetErrorCode();
    // Fields: T, process id, mode, start, end, ids, result, error code, key digest. The ids are
    // those the tool was started with, read before any library call.
    WriteLine(gJournalFd, "T " + std::to_string(::getpid()) + " " + std::to_string(mode) + " " +
                              std::to_string(start) + " " + std::to_string(NowNs()) + " " + ids.Text() + " " +
                              std::to_string(result) + " " + std::to_string(code) + " " +
                              KeyDigest(BufferText(key)));
    // The exit status is 0 whatever the library returned; its result is found only in the journal.
    std::puts("signed out");
    return 0;
}

// ---- the worker -------------------------------------------------------------

struct Options {
    int process = 0;
    int threads = 1;
    int ops = 4;
    std::uint64_t seed = 1;
    int signalEveryMs = 0;    // 0: no signals
    int timeoutSeconds = 30;  // archive build: the exchange's limits
    std::string journal;
    // Path of the file that holds the Slot array, mapped shared by Worker.
    std::string slots;
    std::string log;
    // Number of an inherited descriptor that Worker blocks on. It has no usable default, and main
    // refuses a negative one.
    int gate = -1;
};

// gActive counts the calls in progress and gEvents the starts and ends of calls. Together they
// tell Caller whether a call overlapped another in this process.
std::atomic<int> gActive{0};
std::atomic<std::uint64_t> gEvents{0};
std::atomic<bool> gThreadsDone{false};
// Indexed by thread number alone, so processes given the same slots file would overwrite each
// other's entries.
kova::soak::Slot *gSlots = nullptr;

// Draws an operation: reads and validations more often than removals.
Op DrawOp(std::mt19937_64 &random) {
    // One weight for each Op before kCount, in the order of their values, so a new operation needs
    // its weight at the same position. The sum is 16: the operation with value 1 has weight 3 and
    // is drawn 3 times in 16.
    static const int weights[] = {2, 3, 3, 2, 1, 1, 1, 2, 1};
    std::discrete_distribution<int> pick(std::begin(weights), std::end(weights));
    return static_cast<Op>(pick(random));
}

// Operations that return nothing leave result at 0. The switch has no default, so a compiler can
// warn when a new Op is not handled.
void RunCall(Op op, char *key, int &result) {
    result = 0;
    switch (op) {
        case Op::kGet0:
            result = KOVACloudServiceGetApiKey(key, 0);
            break;
        case Op::kGet1:
            result = KOVACloudServiceGetApiKey(key, 1);
            break;
        case Op::kValidate:
            result = KOVACloudServiceValidateApiKey(key);
            break;
        case Op::kRegister:
            result = KOVACloudServiceRegisterApiKey(key);
            break;
        case Op::kRemove0:
            KOVACloudServiceRemoveApiKey(0);
            break;
        case Op::kRemove1:
            KOVACloudServiceRemoveApiKey(1);
            break;
        case Op::kRemove2:
            KOVACloudServiceRemoveApiKey(2);
            break;
        case Op::kAction1:
            KOVACloudServiceActionHandler(1);
            break;
        case Op::kAction2:
            KOVACloudServiceActionHandler(2);
            break;
        case Op::kCount:
            break;
    }
}

void Caller(const Options &options, int thread) {
    // Each thread has its own sequence: seed 7 and thread 2 give 7002. The draws do not depend on
    // what the calls return, so a seed repeats the same operations and pauses, though not the same
    // interleaving.
    std::mt19937_64 random(options.seed * 1000 + static_cast<std::uint64_t>(thread));
    kova::soak::Slot &slot = gSlots[thread];
    // Published for the signaller, which reads it from another thread. Slot's fields are reached
    // through the atomic builtins here and there.
    __atomic_store_n(&slot.tid, static_cast<std::int32_t>(::gettid()), __ATOMIC_SEQ_CST);
    const std::string who = std::to_string(options.process) + " " + std::to_string(thread);
    for (int seq = 0; seq < options.ops; ++seq) {
        const Op op = DrawOp(random);
        const int pauseMs = static_cast<int>(random() % 16);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        char key[1024];
        std::memset(key, 'x', sizeof key);  // the call must zero it
        const std::int64_t start = NowNs();
        // Written before startNs, so whoever sees a start time that is not zero finds the
        // operation already in place.
        slot.op = static_cast<std::int32_t>(op);
        __atomic_store_n(&slot.startNs, start, __ATOMIC_SEQ_CST);
        // Goes out before the call, so a process killed inside it leaves a B line without its E
        // line.
        WriteLine(gJournalFd, "B " + who + " " + std::to_string(seq) + " " + kova::soak::OpName(op) + " " +
                                  std::to_string(start));
        // A call already running makes active 2 or more. One that starts or ends later raises
        // gEvents above before. Example: this call gets active 1 and before 5; another thread
        // starts, gEvents becomes 6, and this call is not alone even if the other has ended by
        // then.
        const int active = ++gActive;
        const std::uint64_t before = ++gEvents;
        int result = 0;
        RunCall(op, key, result);
        const int code = KOVACloudServiceGetErrorCode();
        // Settled after the error code is read, so it covers the reading too. Calls in other
        // processes and in the account tool are not counted.
        const bool alone = active == 1 && gEvents.load() == before;
        --gActive;
        ++gEvents;
        const std::int64_t end = NowNs();
        // Zero marks the thread as outside a call, and the signaller then passes it over.
        __atomic_store_n(&slot.startNs, 0, __ATOMIC_SEQ_CST);
        // The other operations take no buffer and would leave only the 'x' filling, so a "-"
        // stands in for their digest.
        const bool hasBuffer = op == Op::kGet0 || op == Op::kGet1 || op == Op::kValidate || op == Op::kRegister;
        // Fields: E, process, thread, sequence number, operation, start, end, result, error code,
        // key digest, and 1 when the call ran alone. The first four after E match the B line.
        WriteLine(gJournalFd, "E " + who + " " + std::to_string(seq) + " " + kova::soak::OpName(op) + " " +
                                  std::to_string(start) + " " + std::to_string(end) + " " +
                                  std::to_string(result) + " " + std::to_string(code) + " " +
                                  (hasBuffer ? KeyDigest(BufferText(key)) : "-") + " " + (alone ? "1" : "0"));
    }
    __atomic_store_n(&slot.tid, 0, __ATOMIC_SEQ_CST);
}

// Has to be a real handler: SIGUSR1 would end the process by default, and an ignored signal would
// not interrupt a blocking call.
void Nothing(int) {}

int Worker(const Options &options) {
    // None of the three files is created here. O_CLOEXEC keeps them out of programs started from
    // this process, such as the account tool.
    gJournalFd = ::open(options.journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    gLogFd = ::open(options.log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int slotsFd = ::open(options.slots.c_str(), O_RDWR | O_CLOEXEC);
    if (gJournalFd < 0 || gLogFd < 0 || slotsFd < 0) {
        std::fprintf(stderr, "soak worker: cannot open its files: %s\n", std::strerror(errno));
        return 1;
    }
    // Maps all kMaxThreads slots, however many threads run; main has checked that the thread count
    // fits. MAP_SHARED makes the stores visible to other processes that map the file, and the
    // mapping outlives the descriptor closed below.
    void *mapped = ::mmap(nullptr, sizeof(kova::soak::Slot) * kova::soak::kMaxThreads, PROT_READ | PROT_WRITE,
                          MAP_SHARED, slotsFd, 0);
    ::close(slotsFd);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "soak worker: cannot map the slots: %s\n", std::strerror(errno));
        return 1;
    }
    gSlots = static_cast<kova::soak::Slot *>(mapped);
#ifdef KOVA_SOAK_ARCHIVE
    kova::Settings settings;
    settings.connectTimeoutSeconds = options.timeoutSeconds;
    settings.transferTimeoutSeconds = options.timeoutSeconds;
    kova::SetSettings(settings);
#endif
    // A signal ends a blocking call with EINTR instead of restarting it.
    struct sigaction action {};
    action.sa_handler = Nothing;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, nullptr);

    // Wait at the gate, so that every process of the episode starts at once.
    char byte;
    // Returns on a byte or on end of file alike; only an interrupted read is repeated.
    while (::read(options.gate, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(options.gate);

    // Taken once the gate is closed and before a thread starts, so the comparison at the end sees
    // only what the calls changed.
    const Ids ids = CurrentIds();
    const std::set<std::string> fds = OpenDescriptors();
    std::vector<std::thread> threads;
    for (int thread = 0; thread < options.threads; ++thread)
        threads.emplace_back(Caller, std::cref(options), thread);
    std::thread signaller;
    if (options.signalEveryMs > 0) {
        signaller = std::thread([&options] {
            // A generator of its own, so signals do not shift the operations the callers draw.
            std::mt19937_64 random(options.seed ^ 0x5157ULL);
            // Bounded: the callers end within the run's limit, and so does this.
            for (int round = 0; round < 100000 && !gThreadsDone.load(); ++round) {
                // With signalEveryMs 20 the pause is 1 to 20 ms, never zero.
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % options.signalEveryMs));
                const kova::soak::Slot &slot = gSlots[random() % static_cast<std::uint64_t>(options.threads)];
                // Only a thread inside a call: one that has ended may be gone.
                const std::int32_t tid = __atomic_load_n(&slot.tid, __ATOMIC_SEQ_CST);
                // tgkill names the process as well as the thread, so an id since reused in another
                // process is not hit.
                if (tid > 0 && __atomic_load_n(&slot.startNs, __ATOMIC_SEQ_CST) != 0)
                    ::tgkill(::getpid(), tid, SIGUSR1);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    gThreadsDone = true;
    if (signaller.joinable())
        signaller.join();

    // The library keeps at most one idle connection for the next
    // validation: one new socket is that connection, not a leak.
    const std::set<std::string> after = OpenDescriptors();
    // Only descriptors that are new or changed target are collected; one that has disappeared is
    // not reported.
    std::string leaked;
    bool keptConnection = false;
    for (const std::string &fd : after) {
        if (fds.count(fd) != 0)
            continue;
        // Excuses the first new socket only: with "7->socket:[10]" and "8->socket:[11]" new, the
        // second is reported.
        if (!keptConnection && fd.find("->socket:") != std::string::npos) {
            keptConnection = true;
            continue;
        }
        leaked += " " + fd;
    }
    const Ids idsAfter = CurrentIds();
    // Written after all threads have ended, so a killed worker has no X line. Leaks and changed
    // ids appear only here; the exit status stays 0.
    WriteLine(gJournalFd, "X " + std::to_string(options.process) + " fds=" + (leaked.empty() ? "ok" : leaked) +
                              " ids=" + (idsAfter == ids ? "ok" : ids.Text() + "->" + idsAfter.Text()));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // The tool's arguments are positional: mode, journal, time-out in seconds.
    if (argc >= 5 && std::strcmp(argv[1], "--account-tool") == 0)
        return AccountTool(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
    Options options;
    // Reads name and value in pairs. An unknown name is skipped together with its value, and a
    // last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--process")
            options.process = std::stoi(value);
        else if (name == "--threads")
            options.threads = std::stoi(value);
        else if (name == "--ops")
            options.ops = std::stoi(value);
        else if (name == "--seed")
            options.seed = std::stoull(value);
        else if (name == "--signal-every-ms")
            options.signalEveryMs = std::stoi(value);
        else if (name == "--timeout-seconds")
            options.timeoutSeconds = std::stoi(value);
        else if (name == "--journal")
            options.journal = value;
        else if (name == "--slots")
            options.slots = value;
        else if (name == "--log")
            options.log = value;
        else if (name == "--gate")
            options.gate = std::stoi(value);
    }
    // Keeps thread numbers inside the mapped slots and the signaller's modulo away from zero.
    if (options.threads < 1 || options.threads > kova::soak::kMaxThreads || options.gate < 0) {
        std::fprintf(stderr, "soak worker: bad arguments\n");
        return 2;
    }
    return Worker(options);
}
