// SPDX-License-Identifier: MIT
// Records and overrides the library's calls into the platform libraries (kovacore.h, kovasdk.h).
//
// platform_fake.cpp defines every platform function for the whole test
// program. Each definition records the call and runs the test's override, or
// else forwards to the stand-in library's function (found with
// dlsym(RTLD_NEXT)).
//
// Rules:
//  * One PlatformFake at a time; a second live one aborts the program. While
//    none exists, calls forward to the stand-ins and are not recorded.
//  * A call made from inside a forwarded call or an override (the stand-ins
//    calling each other, an override calling a platform function) goes
//    straight to the stand-in: it is neither recorded nor overridden. Only the
//    library's own calls show up.
//  * Overrides run on the calling thread, outside the fake's lock, so they may
//    block or call kova::test::real functions; they must be thread-safe when the
//    code under test calls from several threads.
//  * Passing an empty std::function to an On... method restores forwarding.
#ifndef KOVA_TESTS_SUPPORT_PLATFORM_FAKE_H
#define KOVA_TESTS_SUPPORT_PLATFORM_FAKE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kovacore.h"
#include "kovasdk.h"

namespace kova::test {

// One recorded call. args are rendered as text: strings as they are ("<null>"
// for NULL), numbers in decimal, pointers as "<null>" or "%p". Per function:
//   HLIBCFileGetKeyValue   path, key, size, flags
//   HLIBCFileSetKeyValue   path, key, value, lineFormat
//   HLIBCFileRemoveKey     path, key
//   HLIBCSzHashAlloc       size
//   HLIBCSzHashSetValue    *hash, name, value
//   HLIBCSzHashGetValue    hash, name
//   HLIBCSzHashEnumKey     hash, *list
//   HLIBCSzHashFree        hash
//   HLIBCSzListAlloc       size
//   HLIBCSzListGet         list, index
//   HLIBCSzListFree        list
//   HLIBCErrGet, HLIBCErrorGetFile, HLIBCErrorGetLine   (none)
//   HLIBCErrSetEx          code, file, line
//   HLIBCStrTrimSpace      text (before trimming), flags
//   HLIBCExecl             path, option, then every argument up to NULL
//   HLIBGetSerialNumber, KOVAHovinfoCloudServiceGetMacAddress   size
//   HLIBHovinfoUserAgentGet                  client, size
//   HLIBServiceIsEnabled   service
//   HLIBServiceStop        service, flags
struct PlatformCall {
    std::string function;
    std::vector<std::string> args;
};

class PlatformFake {
public:
    // Clears the overrides and the call log; the destructor clears them again,
    // so every later call forwards.
    PlatformFake();
    ~PlatformFake();
    PlatformFake(const PlatformFake &) = delete;
    PlatformFake &operator=(const PlatformFake &) = delete;

    std::vector<PlatformCall> Calls() const;
    std::vector<PlatformCall> CallsTo(const std::string &function) const;
    std::size_t CountOf(const std::string &function) const;
    void ClearCalls();
    // Every call as "function(arg, arg, ...)", one a line, for failure output.
    std::string Dump() const;

    // kovasdk.h
    void OnGetSerialNumber(std::function<int(char *buf, int size)> fn);
    void OnGetMacAddress(std::function<int(char *buf, int size)> fn);
    void OnUserAgentGet(std::function<int(const char *client, char *buf, int size)> fn);
    void OnServiceIsEnabled(std::function<int(const char *service)> fn);
    void OnServiceStop(std::function<int(const char *service, int flags)> fn);

    // kovacore.h. The HLIBCExecl override gets the path ("" for NULL), the
    // option and the arguments up to NULL.
    void OnExecl(std::function<int(const std::string &path, int option, const std::vector<std::string> &args)> fn);
    void OnFileGetKeyValue(
        std::function<int(const char *path, const char *key, char *buf, int size, int flags)> fn);
    void OnFileSetKeyValue(
        std::function<int(const char *path, const char *key, const char *value, const char *lineFormat)> fn);
    void OnFileRemoveKey(std::function<int(const char *path, const char *key)> fn);
    void OnSzHashAlloc(std::function<SzHash *(int size)> fn);
    void OnSzHashSetValue(std::function<int(SzHash **hash, const char *name, const char *value)> fn);
    void OnSzHashGetValue(std::function<const char *(const SzHash *hash, const char *name)> fn);
    void OnSzHashEnumKey(std::function<int(const SzHash *hash, SzList **list)> fn);
    void OnSzHashFree(std::function<void(SzHash *hash)> fn);
    void OnSzListAlloc(std::function<SzList *(int size)> fn);
    void OnSzListGet(std::function<const char *(const SzList *list, int index)> fn);
    void OnSzListFree(std::function<void(SzList *list)> fn);
    void OnErrGet(std::function<int()> fn);
    void OnErrorGetFile(std::function<const char *()> fn);
    void OnErrorGetLine(std::function<int()> fn);
    void OnErrSetEx(std::function<void(int code, const char *file, int line)> fn);
    void OnStrTrimSpace(std::function<int(char *text, int flags)> fn);

    // Conveniences built on the overrides. nth = 0 fails every call; nth = k
    // fails only the k-th call from now (1-based) and forwards the others.
    // Failing calls return result and, when errCode is not 0, set the calling
    // thread's error record through the real HLIBCErrSetEx(errCode, errFile,
    // errLine); the output buffer is left untouched.
    void FailSerialNumber(int result, int errCode, const char *errFile, int errLine, int nth = 0);
    void FailMacAddress(int result, int errCode, const char *errFile, int errLine, int nth = 0);
    void FailUserAgent(int result, int nth = 0);
    // path "" fails the calls on every file; otherwise calls on other files forward.
    void FailFileGetKeyValue(const std::string &path, int result, int errCode, const char *errFile, int errLine,
                             int nth = 0);
    void FailFileSetKeyValue(const std::string &path, int result, int errCode, const char *errFile, int errLine,
                             int nth = 0);
    void FailFileRemoveKey(const std::string &path, int result, int errCode, const char *errFile, int errLine,
                           int nth = 0);
    // The chosen call returns NULL (Alloc) or -1 (SetValue, leaving *hash as it was).
    void FailSzHashAlloc(int nth = 0);
    void FailSzHashSetValue(int nth = 0);
    void FailSzListAlloc(int nth = 0);

    // Serial number, MAC address and user agent (whatever the client) report
    // these texts, cut to the buffer size with a NUL like snprintf, and succeed
    // with 0.
    void UseDeviceIdentity(const std::string &serial, const std::string &mac, const std::string &userAgent);
};

// The stand-ins' functions, called directly: nothing is recorded or
// overridden, also for the calls they make themselves. Use them in overrides.
namespace real {
int HLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);
int HLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *lineFormat);
int HLIBCFileRemoveKey(const char *path, const char *key);
SzHash *HLIBCSzHashAlloc(int size);
int HLIBCSzHashSetValue(SzHash **hash, const char *name, const char *value);
const char *HLIBCSzHashGetValue(const SzHash *hash, const char *name);
int HLIBCSzHashEnumKey(const SzHash *hash, SzList **list);
void HLIBCSzHashFree(SzHash *hash);
SzList *HLIBCSzListAlloc(int size);
const char *HLIBCSzListGet(const SzList *list, int index);
void HLIBCSzListFree(SzList *list);
int HLIBCErrGet();
const char *HLIBCErrorGetFile();
int HLIBCErrorGetLine();
void HLIBCErrSetEx(int code, const char *file, int line);
int HLIBCStrTrimSpace(char *text, int flags);
// At most 16 arguments (aborts beyond).
int HLIBCExecl(const char *path, int option, const std::vector<std::string> &args);
int HLIBGetSerialNumber(char *buf, int size);
int KOVAHovinfoCloudServiceGetMacAddress(char *buf, int size);
int HLIBHovinfoUserAgentGet(const char *client, char *buf, int size);
int HLIBServiceIsEnabled(const char *service);
int HLIBServiceStop(const char *service, int flags);
}  // namespace real

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_PLATFORM_FAKE_H
