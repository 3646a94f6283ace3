// SPDX-License-Identifier: MIT
// Registers an API key under the key-file lock, unless the stored one is still valid.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "api_exchange.h"
#include "api_key.h"
#include "error_code.h"
#include "entry_point.h"
#include "file_lock.h"
#include "json_answer.h"
#include "key_file_replace.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "log.h"
#include "secret_memory.h"
#include "settings.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_register_api_key";

// Holds the key-file lock for one registration: Lock when it is made, Unlock
// when it goes, whatever Lock returned and on every way out, also when
// something throws.
class KeyFileLock {
public:
    explicit KeyFileLock(const std::string &path) : held_(LockKeyFile(path.c_str(), &fd_) == 0) {}
    ~KeyFileLock() {
        // Paired with Lock whatever it returned: it releases what Lock took.
        if (UnlockFile(fd_) != 0) {
            KOVA_LOG(kLogError, "%s:%d unlock failed");
        }
    }
    KeyFileLock(const KeyFileLock &) = delete;
    KeyFileLock &operator=(const KeyFileLock &) = delete;

    bool held() const { return held_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool held_;
};

// Makes the file behind fd, which only its owner can have opened, readable
// and writable by its owner and nothing more (it may come with execute or
// set-id bits).
bool MakeOwnerOnly(int fd) {
    constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return false;
    }
    return (status.st_mode & 07777) == kOwnerOnly || fchmod(fd, kOwnerOnly) == 0;
}

// The part of registration that runs under the key-file lock, whose
// descriptor is lockFd.
int RegisterLocked(const Settings &settings, int lockFd, char *key) {
    if (ValidateApiKey(settings, key) == 0) {
        return 0;
    }
    // A key file that others may have opened, and that could not be replaced
    // by a private one, gets no key: none is asked for either.
    if (!OnlyOwnerMayHaveOpened(lockFd)) {
        SetErrorCode(CLOUD_ERR_KEY_STORE);
        KOVA_LOG(kLogError, "%s:%d Cannot set key");
        return -1;
    }
    WipedAnswer answer;
    if (CloudApiRequest(settings, answer, key, "register") != 0) {
        return -1;
    }
    LogErrorMessage(answer);
    auto issued = AnswerKey(answer);
    if (!issued) {
        SetErrorCode(CLOUD_ERR_RESPONSE);
        KOVA_LOG(kLogDebug, "%s:%d Register api key failed with response: %s", StyledAnswerForLog(answer).c_str());
        return -1;
    }
    // A key longer than the buffer is cut, and the cut key is what is stored.
    std::memset(key, 0, kKeyBufferSize);
    issued->copy(key, kKeyBufferSize - 1);
    WipeString(*issued);
    // Through the locked descriptor, so that the mode changed is that of the
    // file the lock holds.
    if (!MakeOwnerOnly(lockFd) ||
        HLIBCFileSetKeyValue(settings.keyFile.c_str(), kKeyEntryName, key, kKeyLineFormat) < 0) {
        SetErrorCode(CLOUD_ERR_KEY_STORE);
        KOVA_LOG(kLogError, "%s:%d Cannot set key");
        return -1;
    }
    return 0;
}

}  // namespace

int RegisterApiKey(const Settings &settings, char *key) {
    SetErrorCode(CLOUD_ERR_UNKNOWN);

    int result;
    {
        const KeyFileLock lock(settings.keyFile);
        if (!lock.held()) {
            SetErrorCode(CLOUD_ERR_LOCK);
            KOVA_LOG(kLogError, "%s:%d lock failed");
            result = -1;
        } else {
            result = RegisterLocked(settings, lock.fd(), key);
        }
    }
    if (result == 0) {
        SetErrorCode(CLOUD_ERR_NONE);
    }
    return result;
}

}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceRegisterApiKey(char *key) {
    return kova::RunExportedOnKey(key, kova::UnknownReason(-1), kova::RegisterApiKey);
}
