// SPDX-License-Identifier: MIT
// Copies a program of the build and its libraries where the user nobody can reach them, and starts it as nobody.
#include "support/plain_user.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kova::test {
namespace {

namespace fs = std::filesystem;

// Whether a user that is neither the owner nor in the group can open path
// (with the given permission bits for others): every directory above it
// searchable by others, the file itself granting what is asked.
bool OthersCanReach(const std::string &path, mode_t wanted) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    const std::string full = resolved;
    struct stat info;
    for (std::size_t slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1)) {
        if (::stat(full.substr(0, slash).c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
            return false;
        }
    }
    return ::stat(full.c_str(), &info) == 0 && (info.st_mode & wanted) == wanted;
}

void CopyAs(const std::string &from, const fs::path &to, fs::perms perms) {
    std::error_code error;
    fs::copy_file(from, to, error);
    if (!error) {
        fs::permissions(to, perms, error);
    }
    if (error) {
        throw std::runtime_error("PlainUserProgram: cannot copy " + from + " to " + to.string() + ": " +
                                 error.message());
    }
}

}  // namespace

PlainUserProgram::PlainUserProgram(const std::string &runnable, const std::string &file,
                                   const std::string &libraries) {
    std::vector<std::string> libraryFiles;
    for (std::size_t start = 0; start <= libraries.size();) {
        const std::size_t colon = std::min(libraries.find(':', start), libraries.size());
        if (colon > start) {
            libraryFiles.push_back(libraries.substr(start, colon - start));
        }
        start = colon + 1;
    }
    if (runnable != file) {
        // The emulator's wrapper names the build's file: only that can run.
        program_ = runnable;
        std::vector<std::string> needed = libraryFiles;
        needed.push_back(file);
        for (const std::string &path : needed) {
            if (!OthersCanReach(path, S_IROTH)) {
                unavailable_ = "the user nobody cannot reach " + path +
                               " (the build lies in a directory that only its owner may enter), and the emulator"
                               " runs the build's own file";
                return;
            }
        }
        return;
    }
    // /tmp rather than TMPDIR: a private TMPDIR is as unreachable as the build.
    char pattern[] = "/tmp/kova-plain-user-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error(std::string("PlainUserProgram: mkdtemp /tmp: ") + std::strerror(errno));
    }
    dir_ = pattern;
    try {
        fs::permissions(dir_, fs::perms(0755));
        const fs::path dir(dir_);
        for (const std::string &library : libraryFiles) {
            CopyAs(library, dir / fs::path(library).filename(), fs::perms(0644));
        }
        program_ = (dir / fs::path(file).filename()).string();
        CopyAs(file, program_, fs::perms(0755));
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
    if (!OthersCanReach(program_, S_IROTH | S_IXOTH)) {
        unavailable_ = "the user nobody cannot reach " + dir_;
    }
}

PlainUserProgram::~PlainUserProgram() {
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

std::vector<std::string> PlainUserProgram::Command() const {
    std::vector<std::string> command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (!dir_.empty()) {
        // The copy's libraries come before the build's, which its run path names.
        command.insert(command.end(), {"env", "LD_LIBRARY_PATH=" + dir_});
    }
    command.push_back(program_);
    return command;
}

}  // namespace kova::test
