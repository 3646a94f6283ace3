// SPDX-License-Identifier: MIT
// The read of the stored API key, inside a run-as-root scope.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "api_key.h"
#include "file_lock.h"
#include "kovacore.h"
#include "run_as.h"
#include "settings.h"
#include "unique_fd.h"

namespace kova {
namespace {

// Takes a shared record lock on the file behind fd if it comes within limit.
bool ShareRecordLockWithin(int fd, std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds kRetryPause{20};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &whole) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

// The platform's read waits for a record lock on the file as long as it
// takes, and a user who may open the file may hold one for ever. A shared
// lock of the library's own, awaited for a bounded time and held across the
// read, lets the platform's lock come at once: the read then fails as that of
// an unreadable file fails.
int ReadWithBoundedWait(const char *path, char *key) {
    const UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (fd.valid() && fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
        !ShareRecordLockWithin(fd.get(), kSharedKeyFileLockWait)) {
        return -1;
    }
    return HLIBCFileGetKeyValue(path, kKeyEntryName, key, static_cast<int>(kKeyBufferSize), 0);
}

}  // namespace

int ReadStoredKey(const Settings &settings, char *key, const char *sourceName, int sourceLine) {
    int read = -1;
    {
        RunAsGuard scope(0, 0, sourceName, sourceLine, kRunAsScopeName);
        if (scope.entered()) {
            read = ReadWithBoundedWait(settings.keyFile.c_str(), key);
        }
    }
    key[kKeyBufferSize - 1] = '\0';
    return read;
}

}  // namespace kova
