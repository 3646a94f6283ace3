// SPDX-License-Identifier: MIT
// Registers an API key under the key-file lock, unless the stored one is still valid.
#include <unistd.h>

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
// something throws. A thread that holds Lock already gets nothing.
class KeyFileLock {
public:
    explicit KeyFileLock(const std::string &path) : outcome_(LockKeyFile(path.c_str(), &fd_)) {}
    ~KeyFileLock() {
        // Paired with Lock whatever it returned: it releases what Lock took.
        if (outcome_ != LockOutcome::kHeldByThisThread && UnlockFile(fd_) != 0) {
            KOVA_LOG(kLogError, "%s:%d unlock failed");
        }
    }
    KeyFileLock(const KeyFileLock &) = delete;
    KeyFileLock &operator=(const KeyFileLock &) = delete;

    bool held() const { return outcome_ == LockOutcome::kLocked; }
    int fd() const { return fd_; }
    // The lock passes to the file that a change put at the path.
    void PassTo(int lockedFd) {
        close(fd_);
        fd_ = lockedFd;
    }

private:
    int fd_ = -1;
    LockOutcome outcome_;
};

// Stores key in the key file that lock holds, by a changed copy put in its
// place.
bool StoreKey(const Settings &settings, KeyFileLock &lock, const char *key) {
    const ChangeOfCopy setKey = [key](const char *copyPath) {
        return HLIBCFileSetKeyValue(copyPath, kKeyEntryName, key, kKeyLineFormat) < 0 ? CopyChange::kFailed
                                                                                      : CopyChange::kChanged;
    };
    int lockedFd = -1;
    if (ReplaceKeyFile(settings.keyFile.c_str(), lock.fd(), &setKey, &lockedFd) != Replacement::kDone) {
        return false;
    }
    lock.PassTo(lockedFd);
    return true;
}

// The part of registration that runs under the key-file lock.
int RegisterLocked(const Settings &settings, KeyFileLock &lock, char *key) {
    if (ValidateApiKey(settings, key) == 0) {
        return 0;
    }
    // A key file that others may have opened, and that could not be replaced
    // by a private one, gets no key: none is asked for either.
    if (!OnlyOwnerMayHaveOpened(lock.fd())) {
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
    if (!StoreKey(settings, lock, key)) {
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
        KeyFileLock lock(settings.keyFile);
        if (!lock.held()) {
            SetErrorCode(CLOUD_ERR_LOCK);
            KOVA_LOG(kLogError, "%s:%d lock failed");
            result = -1;
        } else {
            result = RegisterLocked(settings, lock, key);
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
