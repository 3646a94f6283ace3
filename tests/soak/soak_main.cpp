// SPDX-License-Identifier: MIT
// kova_soak: episodes drawn from seeds, each with many processes and threads calling the key operations against
// the emulator while the server misbehaves, workers are killed and the key file's file system fails, with the
// invariants checked during and after every episode. A failing episode prints its seed and the command that
// replays it.
//
//   kova_soak [--seconds N] [--episodes N] [--seed S] [--no-library-tool]
//   kova_soak --replay SEED [--no-library-tool]
// KOVA_SOAK_SECONDS and KOVA_SOAK_SEED stand in for --seconds and --seed.
// Needs root (mount namespaces, the fixed paths); as a plain user it skips
// (exit status 77).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kovacloudservice.h"
#include "kovasdk.h"
#include "soak/soak_checks.h"
#include "soak/soak_journal.h"
#include "soak/soak_plan.h"
#include "soak/soak_root.h"
#include "soak/soak_server.h"
#include "support/test_certs.h"
#include "testkit/https_server.h"

namespace kova::soak {
namespace {

// Stress-tests the key library in seeded episodes against one emulated server and reports every
// violation found. main forks a child that carries out the run in a private root, and removes the
// scratch directory after it. In an episode one thread samples the key file, one injects the
// planned faults, and the calling thread reaps the workers and watches for hangs; they share the
// pid table, under a mutex. The record is judged only after both threads are joined and the
// workers reaped. The plan and the workers' seeds derive from the episode's seed, which is what
// --replay relies on.
constexpr char kKeyFile[] = "/etc/application_key.conf";
constexpr int kSkip = 77;
#ifdef KOVA_SOAK_SANITIZED
constexpr int kSlowdown = 4;  // sanitizers make every call several times slower
#else
// Scales the call bound, the episode bound and the workers' time-out together, so that their
// proportions stay the same in both builds.
constexpr int kSlowdown = 1;
#endif
// Every call returns within this: its exchanges' time-outs, the waits for
// the registrations queued before it, and a margin.
constexpr int kCallBoundMs = 8000 * kSlowdown;
// Counted from the moment the gate opens: 40 s, or 160 s with sanitizers, which is five times the
// bound of a single call.
constexpr int kEpisodeBoundMs = 40000 * kSlowdown;
// In whole seconds, 1 or 4; handed to the workers and to the account tool alike.
constexpr int kShortTimeoutSeconds = kSlowdown;

// Run points this at a duplicate of the original standard error before it redirects descriptor 2,
// so messages from before that go to standard output.
FILE *gOut = stdout;  // the run's report (stderr carries the emulator's log lines)

// Flushes after each message, so that what was reported is out even if the process is killed
// later.
void Say(const std::string &text) {
    std::fputs((text + "\n").c_str(), gOut);
    std::fflush(gOut);
}

struct Options {
    double seconds = 60;
    long maxEpisodes = 100000;
    std::uint64_t seed = 0;
    bool replay = false;
    bool libraryTool = true;
};

// The SplitMix64 step. Each stage can be undone, so different inputs give different results, and
// neighbouring inputs such as seed + 1 and seed + 2 give seeds that look unrelated. It keeps no
// state, so the same input yields the same seed in a replay.
std::uint64_t Mix(std::uint64_t value) {
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// Writes the 0x prefix because ParseOptions reads seeds with base 0: the text can be passed back
// to --replay as it stands.
std::string Hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
    return text;
}

// The key file as a reader sees it, under the platform's read lock.
std::string SampleKeyFile() {
    const int fd = ::open(kKeyFile, O_RDONLY | O_CLOEXEC);
    // A missing file is a normal state and reads as "none"; any other error on opening is reported
    // as bad.
    if (fd < 0)
        return errno == ENOENT ? "none" : std::string("bad: cannot be opened: ") + std::strerror(errno);
    // An open-file-description lock belongs to this open rather than to the process, and goes away
    // when the descriptor is closed. The zeroed fields matter: length 0 covers the whole file, and
    // this kind of lock requires l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    bool locked = false;
    // Tries without blocking, 2,000 times 100 microseconds, which makes 200 ms. A lock that is
    // never released thus becomes a finding instead of stopping the monitor for good.
    for (int i = 0; i < 2000 && !locked; ++i) {
        locked = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
        if (!locked)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::string text;
    char buffer[8192];
    ssize_t got;
    // Reads even when the lock was not obtained; that text is dropped by the check after the
    // close, so there is only one place that closes the descriptor.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    // Taken through the descriptor, so the mode is that of the file just read even if the path
    // names another file by now.
    struct stat info {};
    ::fstat(fd, &info);
    ::close(fd);
    if (!locked)
        return "bad: its lock was held for 200 ms";
    std::string key;
    int keys = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            return "bad: a line without a name: '" + line.substr(0, 60) + "'";
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        // The closing quote must be the last character and the first one after the opening quote.
        // Two entries run together, as in key="a"key="b", give a value of 10 characters whose next
        // quote is at 2 and not at 9, so the line counts as torn; so does a value cut off before
        // its closing quote.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"' ||
            value.find('"', 1) != value.size() - 1) {
            // Gives only the name and the size, because the value may be a key and this text ends
            // up in the report.
            return "bad: a torn entry (" + name + ", " + std::to_string(value.size()) + " bytes)";
        }
        if (name == "key") {
            // Empty key entries count too, so one empty and one filled entry are still reported as
            // two.
            ++keys;
            key = value.substr(1, value.size() - 2);
        }
    }
    if (keys > 1)
        return "bad: " + std::to_string(keys) + " key entries";
    // A key demands that group and others have no rights at all: 0600 passes, 0640 does not. A
    // file without a key may have any mode. The number in the message is decimal, so 0640 shows as
    // 416.
    if (!key.empty() && (info.st_mode & 077) != 0)
        return "bad: holds a key with mode " + std::to_string(info.st_mode & 0777);
    // A file without a key entry and one with an empty key read the same as no file.
    return key.empty() ? "none" : key;
}

// Every task's kernel stack of a process, and its threads' stacks from the debugger.
std::string StacksOf(pid_t pid) {
    std::string command = ReadWhole("/proc/" + std::to_string(pid) + "/cmdline").substr(0, 120);
    // The arguments in cmdline are separated by NUL bytes, which would cut the text short when it
    // is printed with fputs.
    std::replace(command.begin(), command.end(), '\0', ' ');
    std::string text = "--- process " + std::to_string(pid) + " (" + command + ")\n";
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *dir = ::opendir(taskDir.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string task = taskDir + "/" + entry->d_name;
            text += "task " + std::string(entry->d_name) + " " + ReadWhole(task + "/comm") + "  wchan " +
                    ReadWhole(task + "/wchan") + "\n" + ReadWhole(task + "/stack");
        }
        ::closedir(dir);
    }
    // The debugger is killed after 30 s, so a process it cannot attach to does not hold up the
    // run. Only thread headings and stack frames are kept, 400 lines at most.
    const std::string debugger = "timeout -s KILL 30 gdb -batch -nx -p " + std::to_string(pid) +
                                 " -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)' | head -n 400";
    if (FILE *gdb = ::popen(debugger.c_str(), "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, gdb) != nullptr)
            text += line;
        ::pclose(gdb);
    }
    return text;
}

// The processes of a process group (the workers' account tools among them).
std::vector<pid_t> MembersOf(pid_t group) {
    // Names in /proc that are not numbers convert to 0 and are passed over; a process that ends
    // during the walk gives -1 from getpgid and does not match. A zombie still matches until it is
    // reaped, so callers that wait for a group to empty must reap between calls.
    std::vector<pid_t> members;
    DIR *dir = ::opendir("/proc");
    if (dir == nullptr)
        return members;
    while (const dirent *entry = ::readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 0 && ::getpgid(pid) == group)
            members.push_back(pid);
    }
    ::closedir(dir);
    return members;
}

// Sums over the whole run. One failed episode can add several violations, and faults holds only
// those that took effect. The fault thread writes faults, and is joined before the episode reads
// or changes the other totals.
struct Totals {
    long episodes = 0;
    long failed = 0;
    long calls = 0;
    long violations = 0;
    std::map<std::string, long> faults;
};

// One object serves all episodes, one after another. It keeps references to the options, the host
// files and the server, so these must outlive it; the scratch path and the CA certificate are
// copies.
class Soak {
public:
    Soak(const Options &options, const std::string &scratch, const HostFiles &host, const std::string &caPem,
         SoakServer &server)
        : options_(options), scratch_(scratch), host_(host), caPem_(caPem), server_(server) {}

    // Runs one episode; true when no invariant broke.
    bool Episode(std::uint64_t seed, Totals &totals);

private:
    void ApplyFault(const PlannedFault &fault, bool begin, std::vector<pid_t> &pids, std::vector<bool> &killed,
                    std::mutex &pidsMutex, Totals &totals);

    const Options &options_;
    const std::string scratch_;
    const HostFiles &host_;
    const std::string caPem_;
    SoakServer &server_;
    // Set by Episode before the fault thread starts, and read by that thread in ApplyFault; it
    // must not change while the thread runs.
    std::string serial_;
};

// Runs on the fault thread, once for a fault's start and, if it has a duration, once more with
// begin false to end it. A fault is counted at its start only, and where the step reports success
// or failure, only on success.
void Soak::ApplyFault(const PlannedFault &fault, bool begin, std::vector<pid_t> &pids, std::vector<bool> &killed,
                      std::mutex &pidsMutex, Totals &totals) {
    const auto count = [&totals, &fault] { ++totals.faults[FaultName(fault.kind)]; };
    // Builds the text for the server, such as "status=500,once" for a fault meant for a single
    // exchange; the end of any of these faults sets "none".
    const auto serverFault = [&](const std::string &text) {
        if (begin) {
            server_.SetFault(text + (fault.once ? ",once" : ""));
            count();
        } else {
            server_.SetFault("none");
        }
    };
    switch (fault.kind) {
        // Revoking, issuing keys and killing do not look at begin. They rely on the plan giving
        // them no duration, since an end event would carry them out a second time.
        case FaultKind::kRevoke:
            if (server_.Revoke(serial_))
                count();
            break;
        case FaultKind::kNewKeyTwice:
            // The second key is requested only if the first was issued, and the fault counts only
            // when both were.
            if (!server_.IssueNewKey(serial_).empty() && !server_.IssueNewKey(serial_).empty())
                count();
            break;
        case FaultKind::kStatus500:
            serverFault("status=500");
            break;
        case FaultKind::kNotJson:
            serverFault("not-json");
            break;
        case FaultKind::kStall:
            serverFault("no-answer");
            break;
        case FaultKind::kClose:
            serverFault("close");
            break;
        case FaultKind::kReset:
        case FaultKind::kTrickle:
            server_.SetTransfer(!begin                            ? Transfer::kNormal
                                : fault.kind == FaultKind::kReset ? Transfer::kReset
                                                                  : Transfer::kTrickle);
            if (begin)
                count();
            break;
        case FaultKind::kKill: {
            // The watchdog negates a pid under this mutex when it reaps it. While the lock is
            // held, a positive entry is therefore a process not yet reaped, whose number cannot
            // have passed to another process.
            std::lock_guard<std::mutex> lock(pidsMutex);
            const pid_t pid = pids[static_cast<std::size_t>(fault.process)];
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) {
                // Marked only when the signal was delivered: a marked worker's exit status is not
                // judged, and the mark goes into the record for the checks.
                killed[static_cast<std::size_t>(fault.process)] = true;
                count();
            }
            break;
        }
        case FaultKind::kDiskFull:
            if (begin) {
                if (FillEtc())
                    count();
            } else {
                UnfillEtc();
            }
            break;
        case FaultKind::kReadOnly:
            if (begin) {
                if (MakeEtcReadOnly(fault.forMs))
                    count();
            } else {
                MakeEtcWritable();
            }
            break;
        case FaultKind::kCount:
            break;
    }
}

// Prepares the server, the private /etc and the key file, forks the workers behind a gate, and
// then acts as watchdog while two threads sample and inject faults. After the last worker it joins
// the threads, clears the faults, waits for stray tools and only then judges. Findings are
// gathered as text along the way, so one broken rule does not keep the later checks from running.
bool Soak::Episode(std::uint64_t seed, Totals &totals) {
    const Plan plan = DrawPlan(seed, true, options_.libraryTool);
    EpisodeRecord record;
    record.plan = plan;
    std::vector<std::string> violations;
    const auto violation = [&violations](const std::string &text) { violations.push_back(text); };

    server_.BeginEpisode();
    // The path is the same in every episode, so it is emptied first; otherwise old output and
    // journal lines would be judged again.
    const std::string dir = scratch_ + "/episode";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    const std::string journal = dir + "/journal";
    // The workers and the account tools all get this one path, so the file exists before any of
    // them starts.
    WriteWhole(journal, "", 0600);
    // The account tool is a worker program too, of the episode's build, so
    // that its exchanges have the same time-outs.
    const std::string binary = plan.sharedLibrary ? KOVA_SOAK_WORKER_SHARED : KOVA_SOAK_WORKER_ARCHIVE;
    MountEpisodeEtc(host_, caPem_, "127.0.0.1:" + std::to_string(server_.port()),
                    binary + " --account-tool " + std::to_string(static_cast<int>(plan.tool)) + " " + journal +
                        " " + std::to_string(kShortTimeoutSeconds));

    // The device as the library sees it: its serial number (for the server's
    // side), token and MAC address (secrets no log may show).
    char serial[128] = {};
    char token[128] = {};
    char mac[64] = {};
    KOVACloudServiceHovtokenGetToken(serial, sizeof serial, token, sizeof token);
    KOVAHovinfoCloudServiceGetMacAddress(mac, sizeof mac);
    serial_ = serial;
    // Besides building the file's content, this issues the initial key at the server and notes it
    // in the record, so it must run once, and after the serial number is known.
    const std::string keyLine = [&] {
        switch (plan.start) {
            case StartState::kCurrentKey:
            case StartState::kRevokedKey:
                record.initialKey = server_.IssueNewKey(serial_);
                // The revoked key still goes into the file: the library starts with a key that the
                // server has withdrawn.
                if (plan.start == StartState::kRevokedKey)
                    server_.Revoke(serial_);
                return "key=\"" + record.initialKey + "\"\n";
            case StartState::kEmptyKey:
                return std::string("key=\"\"\n");
            // 5 bytes of pad=", 4,069 of filling and 2 for the closing quote and newline make
            // 4,076, which leaves 20 bytes of a 4,096-byte page.
            case StartState::kPadded:
                // 4,076 bytes: a key line appended to it crosses into a second page.
                return "pad=\"" + std::string(4069, 'p') + "\"\n";
            default:
                return std::string();
        }
    }();
    // Tells a missing file from an empty one: for kNoFile nothing is written, while any other
    // state that yields an empty line gets a file of length 0. Mode 0600 is needed because
    // SampleKeyFile reports a key that others could read.
    if (plan.start != StartState::kNoFile)
        WriteWhole(kKeyFile, keyLine, 0600);

    // The workers, held at a gate until all are there.
    int gate[2];
    // Nothing is written to this pipe; closing its write end shows as end of file on the workers'
    // descriptor 3. Close-on-exec keeps the workers from inheriting the write end, because one
    // copy left open would hold the gate shut.
    if (::pipe2(gate, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // An entry is -1 before the fork, the pid while the worker is not reaped, and the negated pid
    // afterwards, from which the group id is still known. Once the fault thread runs, changes to
    // pids and killed are made under pidsMutex as long as that thread may use them.
    std::vector<pid_t> pids(static_cast<std::size_t>(plan.processes), -1);
    std::vector<bool> killed(pids.size(), false);
    std::vector<int> statuses(pids.size(), 0);
    std::vector<Slot *> slots;
    std::mutex pidsMutex;
    for (int process = 0; process < plan.processes; ++process) {
        const std::string name = std::to_string(process);
        const std::string slotFile = dir + "/slots-" + name;
        // Zeros mean that no call is in progress. The file has its full size before it is mapped,
        // since touching a mapped page beyond the end of a file raises SIGBUS.
        WriteWhole(slotFile, std::string(sizeof(Slot) * kMaxThreads, '\0'), 0600);
        WriteWhole(dir + "/log-" + name, "", 0600);
        const int slotFd = ::open(slotFile.c_str(), O_RDONLY | O_CLOEXEC);
        void *mapped = ::mmap(nullptr, sizeof(Slot) * kMaxThreads, PROT_READ, MAP_SHARED, slotFd, 0);
        ::close(slotFd);
        // Without a mapping the watchdog cannot time this worker's calls; the bound on the whole
        // episode still covers it.
        slots.push_back(mapped == MAP_FAILED ? nullptr : static_cast<Slot *>(mapped));
        // The worker's seed mixes the episode's seed with the process number plus 1, so workers
        // draw differently from each other and alike in a replay.
        std::vector<std::string> arguments = {binary,
                                              "--process",
                                              name,
                                              "--threads",
                                              std::to_string(plan.threads),
                                              "--ops",
                                              std::to_string(plan.opsPerThread),
                                              "--seed",
                                              std::to_string(Mix(seed + static_cast<std::uint64_t>(process) + 1)),
                                              "--signal-every-ms",
                                              std::to_string(plan.signalEveryMs),
                                              "--timeout-seconds",
                                              std::to_string(kShortTimeoutSeconds),
                                              "--journal",
                                              journal,
                                              "--slots",
                                              slotFile,
                                              "--log",
                                              dir + "/log-" + name,
                                              "--gate",
                                              "3"};
        // Points into the strings of arguments, which must not change or go away before the exec.
        // It is built before the fork because the child must not allocate memory.
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const std::string output = dir + "/out-" + name;
        const int outFd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            ::setpgid(0, 0);
            // A worker never outlives the run that checks it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::signal(SIGPIPE, SIG_DFL);
            ::dup2(nullFd, 0);
            ::dup2(outFd, 1);
            ::dup2(outFd, 2);
            // dup2 onto the same number does nothing and would leave close-on-exec set, so the
            // worker would start without its gate. In that case the flag is cleared by hand; a
            // real duplicate has it clear already.
            if (gate[0] == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(gate[0], 3);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(outFd);
        ::close(nullFd);
        if (pid < 0)
            throw std::runtime_error("fork failed");
        ::setpgid(pid, pid);
        // Parent and child both call setpgid, so the group exists by now whichever of them ran
        // first. Signals to -pid and MembersOf depend on that.
        pids[static_cast<std::size_t>(process)] = pid;
    }
    ::close(gate[0]);
    // Taken before the gate opens, so that what the workers do behind it comes later. It is also
    // the zero point of the faults' times and of the episode's bound.
    record.startNs = NowNs();
    ::close(gate[1]);

    // The monitor reads the key file all along.
    std::atomic<bool> stop{false};
    // Until it is joined, only this thread touches record.samples, so no lock is needed.
    std::thread monitor([&record, &stop] {
        std::string last;
        for (long round = 0; round < 10'000'000 && !stop.load(); ++round) {
            // The file was as read at a moment between these two.
            const std::int64_t opened = NowNs();
            std::string state = SampleKeyFile();
            // Only changes are kept: reading K, K, none gives two samples, and the first bears the
            // times of the first K.
            if (state != last || record.samples.empty()) {
                record.samples.push_back({opened, NowNs(), state});
                last = std::move(state);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // One more sample after the stop, kept even if nothing changed. As endNs is set before
        // stop, it shows the file after the last worker has ended.
        const std::int64_t opened = NowNs();
        std::string state = SampleKeyFile();
        record.samples.push_back({opened, NowNs(), std::move(state)});
    });

    // The faults, each at its moment, and the ends of the lasting ones.
    std::thread faults([&] {
        // Each entry is a time in ms, a fault and whether it starts or ends. A fault at 100 ms
        // lasting 50 ms gives a start at 100 and an end at 150. The pointers lead into
        // plan.faults, which must stay unchanged while the thread runs.
        std::vector<std::pair<int, std::pair<const PlannedFault *, bool>>> events;
        for (const PlannedFault &fault : plan.faults) {
            events.push_back({fault.atMs, {&fault, true}});
            if (fault.forMs > 0)
                events.push_back({fault.atMs + fault.forMs, {&fault, false}});
        }
        // Events of the same millisecond keep the order in which the plan lists them, so that a
        // replay applies them alike.
        std::stable_sort(events.begin(), events.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &event : events) {
            const std::int64_t at = record.startNs + static_cast<std::int64_t>(event.first) * 1'000'000;
            // Once stop is set there is no more waiting, so the ends still due follow each other
            // at once.
            while (!stop.load() && NowNs() < at)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (stop.load() && event.second.second)
                continue;  // the episode is over: no new fault, but every lasting one ends
            ApplyFault(*event.second.first, event.second.second, pids, killed, pidsMutex, totals);
        }
    });

    // The watchdog: every call within its bound, the episode within its own.
    bool hung = false;
    std::size_t running = pids.size();
    while (running > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (std::size_t i = 0; i < pids.size(); ++i) {
            std::lock_guard<std::mutex> lock(pidsMutex);
            if (pids[i] <= 0)
                continue;
            int status = 0;
            // With WNOHANG this returns 0 while the worker runs, so the lock is held only briefly
            // and the fault thread can get at the table.
            if (::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
                statuses[i] = status;
                pids[i] = -pids[i];  // reaped; the group id stays known
                --running;
            }
        }
        // Read before the slots: a call that starts after this moment gives a negative age, which
        // is never over the bound.
        const std::int64_t now = NowNs();
        std::string stuck;
        for (std::size_t i = 0; i < pids.size() && stuck.empty(); ++i) {
            // Read without the lock, which is sound because only this thread changes the pids.
            if (pids[i] <= 0 || slots[i] == nullptr)
                continue;
            for (int thread = 0; thread < plan.threads; ++thread) {
                // Another process writes this slot through its own mapping, hence the atomic load.
                // The value is kept in since, so that the test and the message speak of the same
                // call.
                const std::int64_t since = __atomic_load_n(&slots[i][thread].startNs, __ATOMIC_SEQ_CST);
                // Widened before multiplying: 8,000 ms are 8,000,000,000 ns, more than a 32-bit
                // int holds.
                if (since != 0 && now - since > static_cast<std::int64_t>(kCallBoundMs) * 1'000'000) {
                    stuck = std::string(OpName(static_cast<Op>(slots[i][thread].op))) + " of process " +
                            std::to_string(i) + " thread " + std::to_string(thread) + " has not returned after " +
                            std::to_string((now - since) / 1'000'000) + " ms";
                    break;
                }
            }
        }
        if (stuck.empty() && now - record.startNs > static_cast<std::int64_t>(kEpisodeBoundMs) * 1'000'000)
            stuck = "the episode has not ended after " + std::to_string(kEpisodeBoundMs) + " ms";
        if (!stuck.empty()) {
            hung = true;
            // The stacks must be taken before the kill, which would destroy them. The mutex is not
            // held meanwhile, since the debugger may take up to 30 s for each process.
            std::string stacks;
            for (pid_t pid : pids) {
                if (pid > 0) {
                    for (pid_t member : MembersOf(pid))
                        stacks += StacksOf(member);
                }
            }
            violation("a call hangs: " + stuck + "\n" + stacks);
            std::lock_guard<std::mutex> lock(pidsMutex);
            for (std::size_t i = 0; i < pids.size(); ++i) {
                if (pids[i] > 0) {
                    ::kill(-pids[i], SIGKILL);
                    // The hang is already a violation; the mark keeps the exit status caused by
                    // this SIGKILL from being reported as a second one.
                    killed[i] = true;
                }
            }
            break;
        }
    }
    // Reap what the watchdog killed.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        // Only workers that the watchdog has just killed are still positive here, so this blocking
        // wait ends soon.
        if (pids[i] > 0) {
            ::waitpid(pids[i], &statuses[i], 0);
            pids[i] = -pids[i];
        }
    }
    // Comes after every worker is reaped and before stop is set, so the workers' calls lie before
    // it and the monitor's last sample after it.
    record.endNs = NowNs();
    stop = true;
    faults.join();
    monitor.join();
    // Done after the join, so no planned fault can follow. It is needed besides the end events
    // because a fault without a duration has none.
    server_.SetFault("none");
    server_.SetTransfer(Transfer::kNormal);
    UnfillEtc();
    MakeEtcWritable();

    // No process left: the account tools that killed workers started end by
    // themselves, soon; we are their reaper.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        // Every entry is negative by now, so this is the positive id of the worker's group.
        const pid_t group = -pids[i];
        bool left = true;
        // 1,500 rounds of 2 ms make the 3 s named in the message. Orphaned tools become children
        // of this process, and each round reaps before it looks, since a zombie would still count
        // as a member. Waiting for any child loses no status here: those of the workers are
        // already stored.
        for (int round = 0; round < 1500 && left; ++round) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            left = !MembersOf(group).empty();
            if (left)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (left) {
            std::string stacks;
            for (pid_t member : MembersOf(group))
                stacks += StacksOf(member);
            violation("processes of worker " + std::to_string(i) + " are left 3 s after it ended\n" + stacks);
            ::kill(-group, SIGKILL);
            // Up to another second for the killed processes to go, so that they do not reach into
            // the next episode.
            for (int round = 0; round < 500 && !MembersOf(group).empty(); ++round) {
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (!killed[i] && !(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0)) {
            const std::string output = ReadWhole(dir + "/out-" + std::to_string(i));
            // Shows the raw wait status, in which an exit code of 1 reads as 256, and the last
            // 2,000 bytes of the output: of 5,000 bytes, those from 3,000 on.
            violation("worker " + std::to_string(i) + " ended with status " + std::to_string(statuses[i]) + ": " +
                      output.substr(output.size() > 2000 ? output.size() - 2000 : 0));
        }
    }
    for (Slot *slot : slots) {
        if (slot != nullptr)
            ::munmap(slot, sizeof(Slot) * kMaxThreads);
    }

    // No lock left on the key file.
    struct stat keyInfo {};
    // Must come after the monitor has ended, as its own read lock would be found, and before the
    // unmount, while the path still names the episode's file. Without a file there is nothing to
    // check.
    if (::stat(kKeyFile, &keyInfo) == 0) {
        // /proc/locks writes device and inode as 08:01:1234 followed by a blank. The colon and the
        // blank keep inode 12 from matching 123 or 312.
        const std::string inode = ":" + std::to_string(keyInfo.st_ino) + " ";
        std::istringstream locks(ReadWhole("/proc/locks"));
        for (std::string line; std::getline(locks, line);) {
            char device[32];
            std::snprintf(device, sizeof device, "%02x:%02x", major(keyInfo.st_dev), minor(keyInfo.st_dev));
            if (line.find(std::string(device) + inode) != std::string::npos)
                violation("a lock on the key file is still held: " + line);
        }
    }

    record.history = server_.History();
    record.changes = server_.KeyChanges();
    record.killed = killed;
    ParseJournal(ReadWhole(journal), record);
    // After a hang the workers were cut off and the hang is already noted, so the record is not
    // judged; the search for secrets below still takes place.
    if (!hung) {
        Findings findings = CheckEpisode(record);
        for (const std::string &text : findings.violations)
            violation(text);
    }

    // No key, token or MAC in a log line, the tool's output or a file others may read.
    std::vector<std::string> secrets;
    // Empty values are left out here and below, because an empty string is found in every text and
    // would make each file a violation.
    for (const Exchange &exchange : record.history) {
        if (!exchange.issued.empty())
            secrets.push_back(exchange.issued);
    }
    if (!record.initialKey.empty())
        secrets.push_back(record.initialKey);
    if (std::strlen(token) > 0)
        secrets.push_back(token);
    if (std::strlen(mac) > 0)
        secrets.push_back(mac);
    std::vector<std::string> looked;
    for (int process = 0; process < plan.processes; ++process) {
        looked.push_back(dir + "/log-" + std::to_string(process));
        looked.push_back(dir + "/out-" + std::to_string(process));
    }
    // Walks the episode's own /etc, so it must run before the unmount. Only files that others may
    // read are searched; the key file with mode 0600 is thus no finding for holding its key.
    for (const auto &entry : std::filesystem::recursive_directory_iterator("/etc")) {
        if (entry.is_regular_file() &&
            (entry.status().permissions() & std::filesystem::perms::others_read) != std::filesystem::perms::none)
            looked.push_back(entry.path());
    }
    looked.push_back(scratch_ + "/emulator.log");
    for (const std::string &file : looked) {
        const std::string text = ReadWhole(file);
        for (const std::string &secret : secrets) {
            if (text.find(secret) != std::string::npos) {
                // Names the kind of secret and the file but not the value, which would otherwise
                // get into the report.
                violation("a secret (" +
                          std::string(secret == token ? "the token"
                                      : secret == mac ? "the MAC"
                                                      : "a key") +
                          ") is in " + file);
            }
        }
    }
    // The emulator's log is looked through per episode.
    if (::truncate((scratch_ + "/emulator.log").c_str(), 0) != 0)
        violation("the emulator's log cannot be emptied");

    // Comes last because the lock check and the search of /etc need the episode's files in place.
    UnmountEpisodeEtc();
    ++totals.episodes;
    totals.calls += static_cast<long>(record.calls.size());
    if (violations.empty())
        return true;
    ++totals.failed;
    totals.violations += static_cast<long>(violations.size());
    Say("FAILED episode " + std::to_string(totals.episodes) + " (seed " + Hex(seed) + "): " + plan.Describe());
    for (const std::string &text : violations)
        Say("  violation: " + text);
    // Prints the episode's own seed, not the run's. The tool switch is repeated because DrawPlan
    // takes it too, and without it the replay could draw another plan.
    Say("  replay: " + std::string(KOVA_SOAK_PROGRAM) + " --replay " + Hex(seed) +
        (options_.libraryTool ? "" : " --no-library-tool"));
    return false;
}

// The environment is read first and the arguments after it. --seed and --replay replace a seed
// from the environment, whereas --seconds gives way to KOVA_SOAK_SECONDS. An option whose value is
// missing falls through to the last branch and is refused as unknown.
bool ParseOptions(int argc, char **argv, Options &options) {
    if (const char *seconds = std::getenv("KOVA_SOAK_SECONDS"))
        options.seconds = std::atof(seconds);
    // Base 0 accepts decimal and 0x notation. Without the variable, a random number is copied into
    // both halves of the seed and the time is mixed in, so each run starts elsewhere.
    if (const char *seed = std::getenv("KOVA_SOAK_SEED"))
        options.seed = std::strtoull(seed, nullptr, 0);
    else
        options.seed = std::random_device{}() * 0x100000001ULL ^ static_cast<std::uint64_t>(::time(nullptr));
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        if (name == "--seconds" && hasValue) {
            // The environment wins over the default that the build passes.
            if (std::getenv("KOVA_SOAK_SECONDS") == nullptr)
                options.seconds = std::atof(argv[i + 1]);
            // The value is skipped even when the environment wins; otherwise it would be taken for
            // an unknown argument.
            ++i;
        } else if (name == "--episodes" && hasValue) {
            options.maxEpisodes = std::atol(argv[++i]);
        } else if (name == "--seed" && hasValue) {
            options.seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (name == "--replay" && hasValue) {
            options.replay = true;
            options.seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (name == "--no-library-tool") {
            options.libraryTool = false;
        } else {
            std::fprintf(stderr, "kova_soak: unknown argument '%s'\n", argv[i]);
            return false;
        }
    }
    return true;
}

// Sets up what all episodes share, then runs them until the time, the count or the single replay
// is used up. Returns 0 only if no episode failed, and 1 otherwise or when the private root cannot
// be built.
int Run(const Options &options, const std::string &scratch) {
    const kova::test::TestCertificates certificates = kova::test::CreateTestCertificates(scratch + "/certs");
    const std::string caPem = ReadWhole(certificates.caFile);
    const HostFiles host = ReadHostFiles();
    const std::string entered = EnterPrivateRoot(scratch + "/root");
    if (!entered.empty()) {
        Say("kova_soak: cannot build the private root: " + entered);
        return 1;
    }
    // A client that gives up closes its connection while the server writes.
    ::signal(SIGPIPE, SIG_IGN);
    // The tools that killed workers started become ours to reap.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The emulator's log lines go to a file that every episode looks through.
    const int report = ::dup(2);
    // The report keeps the original standard error under a new number, since descriptor 2 is about
    // to become the emulator's log.
    gOut = ::fdopen(report, "w");
    // Append mode matters because Episode truncates this file: the next write then starts at the
    // new end instead of the old offset, which would leave a gap of zeros.
    const int logFd = ::open((scratch + "/emulator.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(logFd, 2);
    ::close(logFd);
    testkit::SetLogName("kovacloud-emulator");

    // Declared before soak, which refers to it, and so destroyed after it.
    SoakServer server(certificates.serverCert, certificates.serverKey);
    Soak soak(options, scratch, host, caPem, server);
    Totals totals;
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    Say(std::string("soak: ") +
        (options.replay
             ? "replaying episode " + Hex(options.seed)
             : "seed " + Hex(options.seed) + ", " + std::to_string(static_cast<long>(options.seconds)) + " s") +
        (options.libraryTool ? "" : ", account tool without the library"));
    double lastNote = 0;
    for (long episode = 0; episode < options.maxEpisodes; ++episode) {
        // A replayed seed is used as it is, because the seed printed for a failed episode has
        // already been through Mix.
        const std::uint64_t seed =
            options.replay ? options.seed : Mix(options.seed + static_cast<std::uint64_t>(episode));
        if (options.replay)
            Say("plan: " + DrawPlan(seed, true, options.libraryTool).Describe());
        soak.Episode(seed, totals);
        // Checked after the episode, so a time limit of 0 still runs one, and the last one may go
        // past the limit.
        if (options.replay || elapsed() >= options.seconds)
            break;
        if (elapsed() - lastNote >= 60) {
            lastNote = elapsed();
            Say("soak: " + std::to_string(totals.episodes) + " episodes, " + std::to_string(totals.failed) +
                " failed, after " + std::to_string(static_cast<long>(lastNote)) + " s");
        }
    }
    std::string faults;
    long faultCount = 0;
    for (const auto &fault : totals.faults) {
        // Each entry starts with a blank; the summary drops the first one, and guards the empty
        // case because substr(1) of an empty string throws.
        faults += " " + fault.first + " " + std::to_string(fault.second);
        faultCount += fault.second;
    }
    const double seconds = elapsed();
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.2f", static_cast<double>(totals.episodes) / (seconds > 0 ? seconds : 1));
    Say("soak figures: " + std::to_string(totals.episodes) + " episodes (" + std::to_string(totals.failed) +
        " failed), " + std::to_string(totals.calls) + " calls, " + std::to_string(faultCount) +
        " faults injected (" + faults.substr(faults.empty() ? 0 : 1) + "), " + std::to_string(totals.violations) +
        " violations, " + std::to_string(static_cast<long>(seconds)) + " s, " + rate + " episodes/s");
    return totals.failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kova::soak

// Exits with 2 for bad arguments, 77 without root, 1 when the setup fails or the child does not
// exit normally, and otherwise with the child's own status. The arguments are parsed before the
// root check, so a wrong one is reported to a plain user too.
int main(int argc, char **argv) {
    kova::soak::Options options;
    if (!kova::soak::ParseOptions(argc, argv, options))
        return 2;
    if (::geteuid() != 0) {
        std::puts("kova_soak: needs root (a private mount namespace and the library's fixed paths); skipped");
        return kova::soak::kSkip;
    }
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so scratch holds the real path afterwards. An empty
    // TMPDIR counts as unset.
    std::string scratch = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kova-soak-XXXXXX";
    if (::mkdtemp(scratch.data()) == nullptr) {
        std::perror("kova_soak: mkdtemp");
        return 1;
    }
    ::mkdir((scratch + "/root").c_str(), 0755);
    // The run goes on in a child of its own, in its own mount namespace; this
    // process stays outside and removes the scratch directory afterwards.
    std::fflush(nullptr);
    // The streams are flushed just before, or text still buffered would be written by both
    // processes.
    const pid_t child = ::fork();
    if (child == 0) {
        // Killed with this process (a test's time limit, say).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Stays 1 if Run throws, so an exception counts as a failed run.
        int status = 1;
        try {
            status = kova::soak::Run(options, scratch);
        } catch (const std::exception &error) {
            std::fprintf(kova::soak::gOut, "kova_soak: %s\n", error.what());
        }
        // _exit does not flush the standard streams, so this must come before it.
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = 0;
    // Waits again only when a signal interrupted the call; after a failed fork there is nothing to
    // wait for.
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // With an error code, remove_all does not throw, so a directory that cannot be removed does
    // not change the result.
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    if (child < 0 || !WIFEXITED(status)) {
        std::printf("kova_soak: the run ended with status %d\n", status);
        return 1;
    }
    return WEXITSTATUS(status);
}
