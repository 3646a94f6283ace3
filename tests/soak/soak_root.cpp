// SPDX-License-Identifier: MIT
// The soak's private root and the faults of the key file's file system.
#include "soak/soak_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kova::soak {
namespace {

// The filler lies inside /etc itself, so it uses up the same tmpfs that holds the key file, and
// unlinking this one path gives the space back.
constexpr char kFiller[] = "/etc/soak-filler";
// The size and mode are passed both at the first mount and at every remount. 256k is 64 pages of
// 4096 bytes, small enough to be filled quickly.
constexpr char kEtcSize[] = "size=256k,mode=0755";

// Reads errno, so it has to be called straight after the call that failed, before another library
// call can change it.
std::string Failure(const std::string &what) { return what + ": " + std::strerror(errno); }

// Binds every entry of the directory from into the directory to (made here).
std::string BindEntries(const std::string &from, const std::string &to, bool skipSpecial) {
    // An empty from stands for the root directory. It stays empty for the join below, so that the
    // entry "bin" gives "/bin" and not "//bin".
    DIR *dir = ::opendir(from.empty() ? "/" : from.c_str());
    if (dir == nullptr)
        return Failure("opendir " + from);
    std::string failure;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // These four are left out because EnterPrivateRoot makes them itself, as directories of
        // the new root rather than binds of the host's.
        if (skipSpecial && (name == "etc" || name == "etc.defaults" || name == "run" || name == "usr"))
            continue;
        const std::string source = from + "/" + name;
        const std::string target = to + "/" + name;
        struct stat info;
        // lstat looks at the link itself, so a link such as /bin -> usr/bin is made again as a
        // link and resolves inside the new root. An entry that cannot be examined is passed over
        // without failing the whole call.
        if (::lstat(source.c_str(), &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            char link[4096];
            // readlink does not terminate its result. One byte is held back so that the terminator
            // fits even when the link fills the buffer.
            const ssize_t length = ::readlink(source.c_str(), link, sizeof link - 1);
            if (length > 0) {
                link[length] = '\0';
                if (::symlink(link, target.c_str()) != 0)
                    failure = Failure("symlink " + target);
            }
        } else if (S_ISDIR(info.st_mode)) {
            // A bind mount needs an existing target directory. MS_REC carries along what is
            // mounted below the source. Entries that are neither links nor directories are not
            // carried over.
            if (::mkdir(target.c_str(), 0755) != 0 ||
                ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                failure = Failure("bind " + source);
            }
        }
        // The first failure ends the loop but not the function, so the directory is still closed
        // before the reason is returned.
        if (!failure.empty())
            break;
    }
    ::closedir(dir);
    return failure;
}

}  // namespace

// A file that cannot be opened yields an empty string, so callers cannot tell a missing file from
// an empty one.
std::string ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteWhole(const std::string &path, const std::string &text, int mode) {
    {
        // The inner block closes the stream before chmod. Setting the mode last makes it
        // independent of the umask and lets a file end up read-only, as machine-id does with 0444.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

HostFiles ReadHostFiles() {
    // The values follow the order of the members of HostFiles: hosts, nsswitch, hostConf,
    // machineId. Changing one order without the other would swap files silently.
    return {ReadWhole("/etc/hosts"), ReadWhole("/etc/nsswitch.conf"), ReadWhole("/etc/host.conf"),
            ReadWhole("/etc/machine-id")};
}

std::string EnterPrivateRoot(const std::string &newRoot) {
    // A new namespace may still share mount events with its parent. Making the whole tree private
    // keeps the mounts below from reaching the host.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Failure("private mount namespace");
    if (::mount("tmpfs", newRoot.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return Failure("tmpfs at " + newRoot);
    std::string failure = BindEntries("", newRoot, true);
    if (!failure.empty())
        return failure;
    // /usr has to exist here before its entries can be bound into it. /etc stays empty as the
    // mount point for MountEpisodeEtc.
    for (const char *dir : {"/etc", "/etc.defaults", "/run", "/usr"}) {
        if (::mkdir((newRoot + dir).c_str(), 0755) != 0)
            return Failure(std::string("mkdir ") + dir);
    }
    // Nothing is skipped at this level, because the special names mean something only at the top:
    // an entry /usr/etc is bound like the others.
    failure = BindEntries("/usr", newRoot + "/usr", false);
    if (!failure.empty())
        return failure;
    // These directories are made on the new root's own tmpfs, so the tool script written there
    // later does not touch the host's /usr. An entry of that name already bound from the host
    // makes mkdir fail, and the caller gets that as the reason.
    for (const char *dir : {"/usr/kova", "/usr/kova/bin"}) {
        if (::mkdir((newRoot + dir).c_str(), 0755) != 0)
            return Failure(std::string("mkdir ") + dir);
    }
    // WriteWhole throws, while this function reports by its return value, so the exception is
    // turned into the reason here.
    try {
        WriteWhole(newRoot + "/etc.defaults/kovainfo.conf", "upnpmodelname=\"KV-SOAK\"\n", 0644);
    } catch (const std::exception &error) {
        return error.what();
    }
    // chroot leaves the working directory where it was, outside the new root. The chdir moves it
    // inside.
    if (::chroot(newRoot.c_str()) != 0 || ::chdir("/") != 0)
        return Failure("chroot");
    return "";
}

void MountEpisodeEtc(const HostFiles &host, const std::string &caPem, const std::string &apiHost,
                     const std::string &toolCommand) {
    // The new tmpfs starts empty, so whatever the last episode left in /etc is not seen by this
    // one.
    if (::mount("tmpfs", "/etc", "tmpfs", 0, kEtcSize) != 0)
        throw std::runtime_error(Failure("tmpfs at /etc"));
    WriteWhole("/etc/hosts", host.hosts, 0644);
    WriteWhole("/etc/nsswitch.conf", host.nsswitch, 0644);
    WriteWhole("/etc/host.conf", host.hostConf, 0644);
    WriteWhole("/etc/machine-id", host.machineId, 0444);
    for (const char *dir : {"/etc/ssl", "/etc/ssl/certs"}) {
        if (::mkdir(dir, 0755) != 0)
            throw std::runtime_error(Failure(std::string("mkdir ") + dir));
    }
    WriteWhole("/etc/ssl/certs/ca-certificates.crt", caPem, 0644);
    WriteWhole("/etc/kovainfo.conf", "cloudservice_apiauth_url=\"" + apiHost + "\"\n", 0644);
    // This script lies outside /etc, so it survives the unmount and is overwritten by the next
    // episode. toolCommand is pasted in unquoted, which lets it hold a program and its first
    // arguments; the caller's own arguments follow through "$@".
    WriteWhole("/usr/kova/bin/veviredar", "#!/bin/sh\nexec " + toolCommand + " \"$@\"\n", 0755);
}

// The lazy unmount takes /etc out of the tree at once, even if a process still has a file open
// there. The memory is freed when the last user lets go.
void UnmountEpisodeEtc() {
    UnfillEtc();
    MakeEtcWritable();
    ::umount2("/etc", MNT_DETACH);
}

bool FillEtc() {
    const int fd = ::open(kFiller, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    static const char block[4096] = {};
    // Whole pages first, then byte by byte: tmpfs counts pages, so the last
    // page of the filler takes what is left. Bounded by the file system's size.
    for (int i = 0; i < 1024 && ::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block); ++i) {
    }
    for (int i = 0; i < 8192 && ::write(fd, block, 1) == 1; ++i) {
    }
    ::close(fd);
    // True means that the filler could be created and the writes were tried; the write that fails
    // for want of space is the expected end of the loops.
    return true;
}

void UnfillEtc() { ::unlink(kFiller); }

bool MakeEtcReadOnly(int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // The kernel refuses a read-only remount with EBUSY while a file is open for writing. Waiting
    // 200 microseconds between tries catches a gap between writers; any other error gives up at
    // once.
    while (::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_RDONLY, kEtcSize) != 0) {
        if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void MakeEtcWritable() { ::mount(nullptr, "/etc", nullptr, MS_REMOUNT, kEtcSize); }

}  // namespace kova::soak
