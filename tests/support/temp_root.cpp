// SPDX-License-Identifier: MIT
// Creates, fills and removes the tests' temporary root directories.
#include "support/temp_root.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace kova::test {
namespace {

[[noreturn]] void Fail(const std::string &what, const std::string &path, int error) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

// Directories a test made read-only must be enterable and writable before
// their contents can go.
int OpenUp(const char *path, const struct stat *info, int type, struct FTW * /*walk*/) {
    // A directory left at 0555 becomes 0755: the owner's bits are added and the others kept.
    if (type == FTW_D && (info->st_mode & 0700) != 0700) {
        ::chmod(path, (info->st_mode & 07777) | 0700);
    }
    return 0;
}

// Reports a failure and still returns 0, as any other value would end nftw's walk and leave the
// rest of the tree behind. An entry that is already gone counts as removed.
int RemoveOne(const char *path, const struct stat * /*info*/, int type, struct FTW * /*walk*/) {
    const int result = (type == FTW_DP || type == FTW_D || type == FTW_DNR) ? ::rmdir(path) : ::unlink(path);
    if (result != 0 && errno != ENOENT) {
        std::fprintf(stderr, "TempRoot: cannot remove %s: %s\n", path, std::strerror(errno));
    }
    return 0;
}

// Two walks are needed: the first opens directories up, the second (FTW_DEPTH) meets the contents
// before their directory, since rmdir takes only empty ones. FTW_PHYS keeps both from following
// symbolic links, so a link goes and its target stays.
void RemoveTree(const std::string &path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    ::nftw(path.c_str(), OpenUp, 16, FTW_PHYS);
    ::nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempBase() {
    const char *base = std::getenv("TMPDIR");
    return base != nullptr && base[0] != '\0' ? std::string(base) : std::string("/tmp");
}

}  // namespace

TempRoot::TempRoot() {
    std::string pattern = TempBase() + "/kova-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it gets a writable, terminated copy;
    // pattern stays as it was for the message.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        Fail("mkdtemp", pattern, errno);
    }
    path_ = buffer.data();
    try {
        MakeDirs("etc");
        MakeDirs("etc.defaults");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the directory is
        // removed here.
        RemoveTree(path_);
        throw;
    }
}

TempRoot::~TempRoot() { RemoveTree(path_); }

std::string TempRoot::Path(const std::string &rel) const {
    if (rel.empty()) {
        return path_;
    }
    return rel.front() == '/' ? path_ + rel : path_ + "/" + rel;
}

void TempRoot::MakeDirs(const std::string &rel, mode_t mode) const {
    const std::string full = Path(rel);
    // The search starts behind the root's own slash and makes one level per turn. With root /tmp/r
    // and rel a/b the turns make /tmp/r/a, then /tmp/r/a/b, where find gives npos and ends the
    // loop. An empty rel makes nothing.
    std::size_t slash = path_.size();
    while (slash != std::string::npos) {
        slash = full.find('/', slash + 1);
        const std::string prefix = full.substr(0, slash);
        if (prefix.size() > path_.size() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            Fail("mkdir", prefix, errno);
        }
    }
}

void TempRoot::WriteFile(const std::string &rel, const std::string &text, mode_t mode) const {
    const std::string full = Path(rel);
    const std::size_t slash = full.rfind('/');
    // For a/b/f under /tmp/r, slash is 10 and the root's length 6, so substr(7, 3) gives a/b. For
    // a file directly in the root slash equals that length and there is nothing to make.
    if (slash > path_.size()) {
        MakeDirs(full.substr(path_.size() + 1, slash - path_.size() - 1));
    }
    UniqueFd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        Fail("open", full, errno);
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd.get(), text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("write", full, errno);
        }
        done += static_cast<std::size_t>(written);
    }
    // open applies its mode only to a new file and through the umask; fchmod sets the exact bits
    // in both cases.
    if (::fchmod(fd.get(), mode) != 0) {
        Fail("fchmod", full, errno);
    }
    // Closed here so that a failing close is reported.
    if (fd.Close() != 0) {
        Fail("close", full, errno);
    }
}

std::string TempRoot::ReadFile(const std::string &rel) const {
    const std::string full = Path(rel);
    UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        Fail("open", full, errno);
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("read", full, errno);
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

bool TempRoot::Exists(const std::string &rel) const {
    struct stat info;
    return ::lstat(Path(rel).c_str(), &info) == 0;
}

mode_t TempRoot::Mode(const std::string &rel) const {
    const std::string full = Path(rel);
    struct stat info;
    if (::lstat(full.c_str(), &info) != 0) {
        Fail("stat", full, errno);
    }
    return info.st_mode & 07777;
}

void TempRoot::Remove(const std::string &rel) const {
    // Both spellings lead Path to the root itself, which must stay until the destructor.
    if (rel.empty() || rel == "/") {
        throw std::invalid_argument("TempRoot::Remove needs a path inside the root");
    }
    RemoveTree(Path(rel));
}

kova::Settings SettingsFor(const TempRoot &root) { return kova::SettingsUnderRoot(root.path()); }

ScopedSettings::ScopedSettings(kova::Settings settings) { kova::SetSettings(std::move(settings)); }

ScopedSettings::~ScopedSettings() { kova::ResetSettings(); }

// ScopedSettings cannot be copied or moved; the returned object is built directly in the caller's
// variable, so its destructor runs once, at the end of the caller's scope.
ScopedSettings UseTempRoot(const TempRoot &root) { return ScopedSettings(SettingsFor(root)); }

}  // namespace kova::test
