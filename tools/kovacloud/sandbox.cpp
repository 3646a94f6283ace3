// SPDX-License-Identifier: MIT
// Walks every path that a root-run kovacloud reads, writes or runs, and refuses what another user could change.
//
// Once every directory on the way to a file is root's and writable by root
// alone, nobody else can swap the file or a directory for a symlink between
// the check and the use, so the library's own opens need no further care.
#include "sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "common.h"

namespace kovacloud {
namespace {

enum class Place { kAbove, kInside };

// Why one existing path is unsafe, or empty; "" also for a missing path.
std::string PathProblem(const std::string &path, Place place, bool &missing) {
    struct stat info {};
    missing = false;
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        return path + " cannot be examined: " + std::strerror(errno);
    }
    if (S_ISLNK(info.st_mode)) {
        return path + " is a symbolic link";
    }
    if (info.st_uid != 0) {
        return path + " is owned by uid " + std::to_string(info.st_uid) + ", not by root";
    }
    const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A sticky directory above the tree (/tmp) lets others add entries, but
    // not rename or remove root's.
    const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if (othersMayWrite && !(place == Place::kAbove && sticky)) {
        return path + " is writable by " + ((info.st_mode & S_IWOTH) != 0 ? "others" : "its group");
    }
    return {};
}

// Checks "/" and each prefix of path in turn; prefixes shorter than top are
// above the tree.
std::optional<std::string> WalkProblem(const std::string &path, const std::string &top) {
    std::vector<std::string> prefixes = {"/"};
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        prefixes.push_back(path.substr(0, slash));
        if (slash == std::string::npos) {
            break;
        }
    }
    for (const std::string &prefix : prefixes) {
        const Place place = prefix.size() < top.size() ? Place::kAbove : Place::kInside;
        bool missing = false;
        std::string problem = PathProblem(prefix, place, missing);
        if (!problem.empty()) {
            return problem;
        }
        if (missing) {
            // Nothing below exists, and only root can create it.
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

bool RunsAsMachineRoot() {
    if (::geteuid() != 0) {
        return false;
    }
    // The initial user namespace maps every id onto itself.
    std::istringstream map(ReadTextFile("/proc/self/uid_map").value_or(""));
    unsigned long inside = 1;
    unsigned long outside = 1;
    unsigned long count = 0;
    if (!(map >> inside >> outside >> count)) {
        return true;
    }
    return inside == 0 && outside == 0 && count == 4294967295UL;
}

std::optional<std::string> RootTreeProblem(const std::string &root, const kova::Settings &settings) {
    for (const std::string *path :
         {&root, &settings.keyFile, &settings.hostConfigFile, &settings.modelConfigFile, &settings.accountTool}) {
        if (auto problem = WalkProblem(*path, root)) {
            return problem;
        }
    }
    // The certificate authorities decide which server gets the device's
    // identity and whose key is stored: another user must not choose them.
    if (!settings.caFile.empty()) {
        const bool inside = settings.caFile.rfind(root + "/", 0) == 0;
        if (auto problem = WalkProblem(settings.caFile, inside ? root : settings.caFile)) {
            return problem;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ProgramProblem(const std::string &path) { return WalkProblem(path, path); }

}  // namespace kovacloud
