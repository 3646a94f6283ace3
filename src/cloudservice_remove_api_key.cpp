// SPDX-License-Identifier: MIT
// Removes the stored API key, unconditionally or when validation rejects it.
#include <unistd.h>

#include <cstring>

#include "api_key.h"
#include "entry_point.h"
#include "file_lock.h"
#include "key_file_replace.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "log.h"
#include "run_as.h"
#include "settings.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_remove_api_key";

// Changes that follow each other at the path while a removal waits: a few.
constexpr int kMaxReplacedMeanwhile = 4;

// Whether the copy still holds the key that was judged ("" for none, which an
// empty entry is too).
bool StillHoldsJudgedKey(const char *copyPath, const char *judged, bool *holds) {
    ScopedKeyBuffer held;
    const int read = HLIBCFileGetKeyValue(copyPath, kKeyEntryName, held.data, static_cast<int>(kKeyBufferSize), 0);
    if (read < 0) {
        return false;
    }
    held.data[kKeyBufferSize - 1] = '\0';
    *holds = std::strcmp(read > 0 ? held.data : "", judged) == 0;
    return true;
}

// One removal under the key-file lock, by a copy without the key put in the
// file's place: 0 when done or when there was nothing to do, -1 on failure,
// 1 when another change replaced the file meanwhile.
int RemoveLocked(const Settings &settings, int lockFd, const char *judged, const KeyFileOwner &owner) {
    const ChangeOfCopy removeKey = [judged](const char *copyPath) {
        if (judged != nullptr) {
            bool holds = false;
            if (!StillHoldsJudgedKey(copyPath, judged, &holds)) {
                return CopyChange::kFailed;
            }
            if (!holds) {
                return CopyChange::kUnchanged;
            }
        }
        return HLIBCFileRemoveKey(copyPath, kKeyEntryName) == -1 ? CopyChange::kFailed : CopyChange::kChanged;
    };
    int lockedFd = -1;
    switch (ReplaceKeyFile(settings.keyFile.c_str(), lockFd, &removeKey, owner, &lockedFd)) {
        case Replacement::kDone:
            close(lockedFd);
            return 0;
        case Replacement::kUnchanged:
            return 0;
        case Replacement::kReplacedMeanwhile:
            return 1;
        case Replacement::kFailed:
            break;
    }
    return -1;
}

// The removal with root's ids; the copy goes to the caller's.
int RemoveUnderLock(const Settings &settings, const char *judged, const KeyFileOwner &owner) {
    for (int turn = 0; turn < kMaxReplacedMeanwhile; ++turn) {
        int fd = -1;
        const LockOutcome outcome = LockKeyFileToChange(settings.keyFile.c_str(), &fd, owner.uid);
        int result = -1;
        if (outcome == LockOutcome::kAbsent) {
            result = 0;
        } else if (outcome == LockOutcome::kLocked) {
            result = RemoveLocked(settings, fd, judged, owner);
        }
        if (outcome == LockOutcome::kLocked) {
            UnlockFile(fd);
        }
        if (result != 1) {
            return result;
        }
    }
    return -1;
}

void RemoveKey(const Settings &settings, const char *judged) {
    const KeyFileOwner owner{geteuid(), getegid(), kSourceName};
    int result = -1;
    {
        RunAsGuard scope(0, 0, kSourceName, __LINE__, kRunAsScopeName);
        if (scope.entered()) {
            result = RemoveUnderLock(settings, judged, owner);
        }
    }
    if (result == -1) {
        KOVA_LOG(kLogError, "%s:%d remove api key failed");
    }
}

}  // namespace

void RemoveApiKey(const Settings &settings, int force) {
    if (force == kForceRemoval) {
        RemoveKey(settings, nullptr);
        return;
    }
    // The key judged, for the removal: one stored after the judgement stays.
    ScopedKeyBuffer key;
    if (ValidateApiKey(settings, key.data) >= 0) {
        return;
    }
    RemoveKey(settings, key.data);
}

void RemoveJudgedApiKey(const Settings &settings, const char *judged) { RemoveKey(settings, judged); }

}  // namespace kova

extern "C" KOVACLOUDSERVICE_API void KOVACloudServiceRemoveApiKey(int force) {
    // Nothing to report a failure through: the key stays as it was. Only the
    // validation can throw, and the code is the one a validation that ran
    // out of memory gives.
    kova::RunExported([] { kova::SetErrorCode(CLOUD_ERR_UNKNOWN); },
                      [force](const kova::Settings &settings) { kova::RemoveApiKey(settings, force); });
}
