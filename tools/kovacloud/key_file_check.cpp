// SPDX-License-Identifier: MIT
// Reads the key file's size and its file system's free room, to name why a key cannot be read or stored.
#include "key_file_check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kovacloud {
namespace {

// The largest file that the platform's key=value reader takes.
constexpr long long kKeyValueFileLimit = 1LL << 20;

std::string DirectoryOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> KeyValueReadProblem(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    if (static_cast<long long>(info.st_size) > kKeyValueFileLimit) {
        return "it is " + std::to_string(static_cast<long long>(info.st_size)) + " bytes, more than the 1 MiB (" +
               std::to_string(kKeyValueFileLimit) + " bytes) that the platform's key=value reader takes";
    }
    return std::nullopt;
}

std::optional<Step> KeyStorageProblem(const kova::Settings &settings) {
    const std::string directory = DirectoryOf(settings.keyFile);
    struct statvfs room {};
    if (::statvfs(directory.c_str(), &room) != 0) {
        return std::nullopt;
    }
    // The library writes as root, which may use the blocks kept for root.
    const bool noBlock = room.f_bfree == 0;
    // A file system without inode accounting reports 0 files in all.
    const bool noInode = room.f_files != 0 && room.f_ffree == 0;
    if (!noBlock && !noInode) {
        return std::nullopt;
    }
    const std::string error = std::string(std::strerror(ENOSPC)) + " (ENOSPC)";
    return Fail(directory + ": " + (noBlock ? "no free block" : "no free inode") + ", " + error,
                "the file system that holds " + directory + " is full, so no key can be written to " +
                    settings.keyFile + ": " + error,
                "free space on the file system of " + directory + ", then run 'kovacloud key register'");
}

std::optional<Step> KeyFileStillShared(const kova::Settings &settings) {
    struct stat info {};
    if (::stat(settings.keyFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ((info.st_mode & 077) == 0 && info.st_nlink <= 1)) {
        return std::nullopt;
    }
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned int>(info.st_mode & 07777));
    const std::string cause =
        std::string((info.st_mode & 077) != 0 ? "the key file can still be read by users other than its owner"
                                              : "the key file still has more than one name") +
        ", mode " + mode + ": moving the key into a new owner-only file failed";
    if (const std::optional<Step> full = KeyStorageProblem(settings)) {
        return Fail(settings.keyFile + ", mode " + mode, cause + ", as " + full->cause, full->action);
    }
    return Fail(settings.keyFile + ", mode " + mode, cause, "run with --verbose for the library's reason");
}

}  // namespace kovacloud
