// SPDX-License-Identifier: MIT
// Defines the platform functions for the test programs: record, override or forward to the stand-ins.
#include "support/platform_fake.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

namespace kova::test {
namespace {

// Depth of forwarded calls and overrides on this thread; calls made inside
// them bypass the fake.
thread_local int tNesting = 0;

class NestingGuard {
public:
    NestingGuard() { ++tNesting; }
    ~NestingGuard() { --tNesting; }
    NestingGuard(const NestingGuard &) = delete;
    NestingGuard &operator=(const NestingGuard &) = delete;
};

enum Slot : std::size_t {
    kFileGetKeyValue,
    kFileSetKeyValue,
    kFileRemoveKey,
    kSzHashAlloc,
    kSzHashSetValue,
    kSzHashGetValue,
    kSzHashEnumKey,
    kSzHashFree,
    kSzListAlloc,
    kSzListGet,
    kSzListFree,
    kErrGet,
    kErrorGetFile,
    kErrorGetLine,
    kErrSetEx,
    kStrTrimSpace,
    kExecl,
    kGetSerialNumber,
    kGetMacAddress,
    kUserAgentGet,
    kServiceIsEnabled,
    kServiceStop,
    kSlotCount
};

using ExeclFn = int(const std::string &, int, const std::vector<std::string> &);

struct FakeState {
    std::mutex mutex;
    bool active = false;
    std::vector<PlatformCall> calls;
    // Each holds a std::function of its slot's signature, or nothing.
    std::array<std::shared_ptr<const void>, kSlotCount> overrides;
};

// Never destroyed: threads the library leaves behind may still call in during exit.
FakeState &State() {
    static FakeState *state = new FakeState;
    return *state;
}

[[noreturn]] void Die(const char *what, const char *detail) {
    std::fprintf(stderr, "platform_fake: %s%s\n", what, detail == nullptr ? "" : detail);
    std::abort();
}

void *Resolve(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr,
                     "platform_fake: the stand-in's %s was not found after the test program "
                     "(is it linked with libkovacore.so.6 and libkovasdk.so.6?)\n",
                     name);
        std::abort();
    }
    return symbol;
}

// The stand-in's function pointer, resolved once per function.
#define KOVA_REAL_FN(name)                                                          \
    ([] {                                                                           \
        static const auto fn = reinterpret_cast<decltype(&::name)>(Resolve(#name)); \
        return fn;                                                                  \
    }())

std::string Text(const char *text) { return text == nullptr ? "<null>" : std::string(text); }

std::string Pointer(const void *pointer) {
    if (pointer == nullptr) {
        return "<null>";
    }
    char rendered[32];
    std::snprintf(rendered, sizeof rendered, "%p", pointer);
    return rendered;
}

std::string Number(long value) { return std::to_string(value); }

// Records the call while a fake is live and returns the slot's override.
template <typename Signature>
std::shared_ptr<const std::function<Signature>> Enter(Slot slot, const char *function,
                                                      std::vector<std::string> args) {
    FakeState &state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!state.active) {
        return nullptr;
    }
    state.calls.push_back(PlatformCall{function, std::move(args)});
    return std::static_pointer_cast<const std::function<Signature>>(state.overrides[slot]);
}

template <typename Signature>
void SetOverride(Slot slot, std::function<Signature> fn) {
    std::shared_ptr<const void> stored;
    if (fn) {
        stored = std::make_shared<const std::function<Signature>>(std::move(fn));
    }
    FakeState &state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.overrides[slot] = std::move(stored);
}

// The common path of every fake: bypass when nested, else record and run the
// override or the stand-in.
template <typename Signature, typename Forward, typename... Args>
auto Dispatch(Slot slot, const char *function, std::vector<std::string> rendered, Forward forward, Args... args) {
    if (tNesting > 0) {
        return forward(args...);
    }
    auto replacement = Enter<Signature>(slot, function, std::move(rendered));
    NestingGuard nested;
    if (replacement) {
        return (*replacement)(args...);
    }
    return forward(args...);
}

// HLIBCErrSetEx may keep the file pointer, so the texts tests pass live forever.
const char *Intern(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    static std::mutex *mutex = new std::mutex;
    static std::set<std::string> *texts = new std::set<std::string>;
    std::lock_guard<std::mutex> guard(*mutex);
    return texts->insert(text).first->c_str();
}

// Picks the calls a Fail... helper fails: every one, or only the nth.
class Chooser {
public:
    explicit Chooser(int nth) : nth_(nth), seen_(std::make_shared<std::atomic<int>>(0)) {}
    bool operator()() const {
        const int number = ++*seen_;
        return nth_ == 0 || number == nth_;
    }

private:
    int nth_;
    std::shared_ptr<std::atomic<int>> seen_;
};

void SetError(int errCode, const char *errFile, int errLine) {
    if (errCode != 0) {
        real::HLIBCErrSetEx(errCode, errFile, errLine);
    }
}

void Copy(const std::string &text, char *buf, int size) {
    if (buf != nullptr && size > 0) {
        std::snprintf(buf, static_cast<std::size_t>(size), "%s", text.c_str());
    }
}

using ExeclReal = decltype(&::HLIBCExecl);
constexpr std::size_t kMaxForwardedArgs = 16;
constexpr std::size_t kMaxCollectedArgs = 64;

template <std::size_t... I>
int ForwardExeclWith(ExeclReal fn, const char *path, int option, const char *const *args,
                     std::index_sequence<I...>) {
    return fn(path, option, args[I]..., static_cast<const char *>(nullptr));
}

template <std::size_t... N>
constexpr auto MakeExeclTable(std::index_sequence<N...>) {
    using Entry = int (*)(ExeclReal, const char *, int, const char *const *);
    return std::array<Entry, sizeof...(N)>{
        [](ExeclReal fn, const char *path, int option, const char *const *args) {
            return ForwardExeclWith(fn, path, option, args, std::make_index_sequence<N>{});
        }...};
}

// The stand-in is variadic too: rebuild the call with the collected arguments.
int ForwardExecl(const char *path, int option, const std::vector<const char *> &args) {
    static constexpr auto table = MakeExeclTable(std::make_index_sequence<kMaxForwardedArgs + 1>{});
    if (args.size() > kMaxForwardedArgs) {
        Die("HLIBCExecl: more than 16 arguments cannot be forwarded to the stand-in", nullptr);
    }
    NestingGuard nested;
    return table[args.size()](KOVA_REAL_FN(HLIBCExecl), path, option, args.data());
}

}  // namespace

// --- PlatformFake ------------------------------------------------------------

PlatformFake::PlatformFake() {
    FakeState &state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.active) {
        Die("a second PlatformFake was created while another one is alive", nullptr);
    }
    state.active = true;
    state.calls.clear();
    for (auto &stored : state.overrides) {
        stored.reset();
    }
}

PlatformFake::~PlatformFake() {
    FakeState &state = State();
    std::array<std::shared_ptr<const void>, kSlotCount> released;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        state.active = false;
        state.calls.clear();
        released.swap(state.overrides);
    }
    // The overrides (and what they captured) are destroyed outside the lock.
}

std::vector<PlatformCall> PlatformFake::Calls() const {
    FakeState &state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.calls;
}

std::vector<PlatformCall> PlatformFake::CallsTo(const std::string &function) const {
    std::vector<PlatformCall> matching;
    for (PlatformCall &call : Calls()) {
        if (call.function == function) {
            matching.push_back(std::move(call));
        }
    }
    return matching;
}

std::size_t PlatformFake::CountOf(const std::string &function) const { return CallsTo(function).size(); }

void PlatformFake::ClearCalls() {
    FakeState &state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.calls.clear();
}

std::string PlatformFake::Dump() const {
    std::ostringstream out;
    const std::vector<PlatformCall> calls = Calls();
    if (calls.empty()) {
        out << "(no platform calls)\n";
    }
    for (const PlatformCall &call : calls) {
        out << call.function << '(';
        for (std::size_t i = 0; i < call.args.size(); ++i) {
            out << (i == 0 ? "" : ", ") << '"' << call.args[i] << '"';
        }
        out << ")\n";
    }
    return out.str();
}

void PlatformFake::OnGetSerialNumber(std::function<int(char *, int)> fn) {
    SetOverride(kGetSerialNumber, std::move(fn));
}
void PlatformFake::OnGetMacAddress(std::function<int(char *, int)> fn) {
    SetOverride(kGetMacAddress, std::move(fn));
}
void PlatformFake::OnUserAgentGet(std::function<int(const char *, char *, int)> fn) {
    SetOverride(kUserAgentGet, std::move(fn));
}
void PlatformFake::OnServiceIsEnabled(std::function<int(const char *)> fn) {
    SetOverride(kServiceIsEnabled, std::move(fn));
}
void PlatformFake::OnServiceStop(std::function<int(const char *, int)> fn) {
    SetOverride(kServiceStop, std::move(fn));
}
void PlatformFake::OnExecl(std::function<ExeclFn> fn) { SetOverride(kExecl, std::move(fn)); }
void PlatformFake::OnFileGetKeyValue(std::function<int(const char *, const char *, char *, int, int)> fn) {
    SetOverride(kFileGetKeyValue, std::move(fn));
}
void PlatformFake::OnFileSetKeyValue(
    std::function<int(const char *, const char *, const char *, const char *)> fn) {
    SetOverride(kFileSetKeyValue, std::move(fn));
}
void PlatformFake::OnFileRemoveKey(std::function<int(const char *, const char *)> fn) {
    SetOverride(kFileRemoveKey, std::move(fn));
}
void PlatformFake::OnSzHashAlloc(std::function<SzHash *(int)> fn) { SetOverride(kSzHashAlloc, std::move(fn)); }
void PlatformFake::OnSzHashSetValue(std::function<int(SzHash **, const char *, const char *)> fn) {
    SetOverride(kSzHashSetValue, std::move(fn));
}
void PlatformFake::OnSzHashGetValue(std::function<const char *(const SzHash *, const char *)> fn) {
    SetOverride(kSzHashGetValue, std::move(fn));
}
void PlatformFake::OnSzHashEnumKey(std::function<int(const SzHash *, SzList **)> fn) {
    SetOverride(kSzHashEnumKey, std::move(fn));
}
void PlatformFake::OnSzHashFree(std::function<void(SzHash *)> fn) { SetOverride(kSzHashFree, std::move(fn)); }
void PlatformFake::OnSzListAlloc(std::function<SzList *(int)> fn) { SetOverride(kSzListAlloc, std::move(fn)); }
void PlatformFake::OnSzListGet(std::function<const char *(const SzList *, int)> fn) {
    SetOverride(kSzListGet, std::move(fn));
}
void PlatformFake::OnSzListFree(std::function<void(SzList *)> fn) { SetOverride(kSzListFree, std::move(fn)); }
void PlatformFake::OnErrGet(std::function<int()> fn) { SetOverride(kErrGet, std::move(fn)); }
void PlatformFake::OnErrorGetFile(std::function<const char *()> fn) { SetOverride(kErrorGetFile, std::move(fn)); }
void PlatformFake::OnErrorGetLine(std::function<int()> fn) { SetOverride(kErrorGetLine, std::move(fn)); }
void PlatformFake::OnErrSetEx(std::function<void(int, const char *, int)> fn) {
    SetOverride(kErrSetEx, std::move(fn));
}
void PlatformFake::OnStrTrimSpace(std::function<int(char *, int)> fn) {
    SetOverride(kStrTrimSpace, std::move(fn));
}

void PlatformFake::FailSerialNumber(int result, int errCode, const char *errFile, int errLine, int nth) {
    const char *file = Intern(errFile);
    OnGetSerialNumber([=, choose = Chooser(nth)](char *buf, int size) {
        if (!choose()) {
            return real::HLIBGetSerialNumber(buf, size);
        }
        SetError(errCode, file, errLine);
        return result;
    });
}

void PlatformFake::FailMacAddress(int result, int errCode, const char *errFile, int errLine, int nth) {
    const char *file = Intern(errFile);
    OnGetMacAddress([=, choose = Chooser(nth)](char *buf, int size) {
        if (!choose()) {
            return real::KOVAHovinfoCloudServiceGetMacAddress(buf, size);
        }
        SetError(errCode, file, errLine);
        return result;
    });
}

void PlatformFake::FailUserAgent(int result, int nth) {
    OnUserAgentGet([=, choose = Chooser(nth)](const char *client, char *buf, int size) {
        return choose() ? result : real::HLIBHovinfoUserAgentGet(client, buf, size);
    });
}

void PlatformFake::FailFileGetKeyValue(const std::string &path, int result, int errCode, const char *errFile,
                                       int errLine, int nth) {
    const char *file = Intern(errFile);
    OnFileGetKeyValue([=, choose = Chooser(nth)](const char *p, const char *key, char *buf, int size, int flags) {
        const bool matches = path.empty() || (p != nullptr && path == p);
        if (!matches || !choose()) {
            return real::HLIBCFileGetKeyValue(p, key, buf, size, flags);
        }
        SetError(errCode, file, errLine);
        return result;
    });
}

void PlatformFake::FailFileSetKeyValue(const std::string &path, int result, int errCode, const char *errFile,
                                       int errLine, int nth) {
    const char *file = Intern(errFile);
    OnFileSetKeyValue(
        [=, choose = Chooser(nth)](const char *p, const char *key, const char *value, const char *lineFormat) {
            const bool matches = path.empty() || (p != nullptr && path == p);
            if (!matches || !choose()) {
                return real::HLIBCFileSetKeyValue(p, key, value, lineFormat);
            }
            SetError(errCode, file, errLine);
            return result;
        });
}

void PlatformFake::FailFileRemoveKey(const std::string &path, int result, int errCode, const char *errFile,
                                     int errLine, int nth) {
    const char *file = Intern(errFile);
    OnFileRemoveKey([=, choose = Chooser(nth)](const char *p, const char *key) {
        const bool matches = path.empty() || (p != nullptr && path == p);
        if (!matches || !choose()) {
            return real::HLIBCFileRemoveKey(p, key);
        }
        SetError(errCode, file, errLine);
        return result;
    });
}

void PlatformFake::FailSzHashAlloc(int nth) {
    OnSzHashAlloc([choose = Chooser(nth)](int size) -> SzHash * {
        return choose() ? nullptr : real::HLIBCSzHashAlloc(size);
    });
}

void PlatformFake::FailSzHashSetValue(int nth) {
    OnSzHashSetValue([choose = Chooser(nth)](SzHash **hash, const char *name, const char *value) {
        return choose() ? -1 : real::HLIBCSzHashSetValue(hash, name, value);
    });
}

void PlatformFake::FailSzListAlloc(int nth) {
    OnSzListAlloc([choose = Chooser(nth)](int size) -> SzList * {
        return choose() ? nullptr : real::HLIBCSzListAlloc(size);
    });
}

void PlatformFake::UseDeviceIdentity(const std::string &serial, const std::string &mac,
                                     const std::string &userAgent) {
    OnGetSerialNumber([serial](char *buf, int size) {
        Copy(serial, buf, size);
        return 0;
    });
    OnGetMacAddress([mac](char *buf, int size) {
        Copy(mac, buf, size);
        return 0;
    });
    OnUserAgentGet([userAgent](const char *, char *buf, int size) {
        Copy(userAgent, buf, size);
        return 0;
    });
}

// --- Direct calls to the stand-ins --------------------------------------------

namespace real {

int HLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCFileGetKeyValue)(path, key, buf, size, flags);
}
int HLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *lineFormat) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCFileSetKeyValue)(path, key, value, lineFormat);
}
int HLIBCFileRemoveKey(const char *path, const char *key) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCFileRemoveKey)(path, key);
}
SzHash *HLIBCSzHashAlloc(int size) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCSzHashAlloc)(size);
}
int HLIBCSzHashSetValue(SzHash **hash, const char *name, const char *value) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCSzHashSetValue)(hash, name, value);
}
const char *HLIBCSzHashGetValue(const SzHash *hash, const char *name) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCSzHashGetValue)(hash, name);
}
int HLIBCSzHashEnumKey(const SzHash *hash, SzList **list) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCSzHashEnumKey)(hash, list);
}
void HLIBCSzHashFree(SzHash *hash) {
    NestingGuard nested;
    KOVA_REAL_FN(HLIBCSzHashFree)(hash);
}
SzList *HLIBCSzListAlloc(int size) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCSzListAlloc)(size);
}
const char *HLIBCSzListGet(const SzList *list, int index) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCSzListGet)(list, index);
}
void HLIBCSzListFree(SzList *list) {
    NestingGuard nested;
    KOVA_REAL_FN(HLIBCSzListFree)(list);
}
int HLIBCErrGet() {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCErrGet)();
}
const char *HLIBCErrorGetFile() {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCErrorGetFile)();
}
int HLIBCErrorGetLine() {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCErrorGetLine)();
}
void HLIBCErrSetEx(int code, const char *file, int line) {
    NestingGuard nested;
    KOVA_REAL_FN(HLIBCErrSetEx)(code, file, line);
}
int HLIBCStrTrimSpace(char *text, int flags) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBCStrTrimSpace)(text, flags);
}
int HLIBCExecl(const char *path, int option, const std::vector<std::string> &args) {
    std::vector<const char *> pointers;
    pointers.reserve(args.size());
    for (const std::string &arg : args) {
        pointers.push_back(arg.c_str());
    }
    return ForwardExecl(path, option, pointers);
}
int HLIBGetSerialNumber(char *buf, int size) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBGetSerialNumber)(buf, size);
}
int KOVAHovinfoCloudServiceGetMacAddress(char *buf, int size) {
    NestingGuard nested;
    return KOVA_REAL_FN(KOVAHovinfoCloudServiceGetMacAddress)(buf, size);
}
int HLIBHovinfoUserAgentGet(const char *client, char *buf, int size) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBHovinfoUserAgentGet)(client, buf, size);
}
int HLIBServiceIsEnabled(const char *service) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBServiceIsEnabled)(service);
}
int HLIBServiceStop(const char *service, int flags) {
    NestingGuard nested;
    return KOVA_REAL_FN(HLIBServiceStop)(service, flags);
}

}  // namespace real
}  // namespace kova::test

// --- The platform functions the test programs link ------------------------------

using kova::test::Dispatch;
using kova::test::Number;
using kova::test::Pointer;
using kova::test::Text;
namespace real = kova::test::real;

extern "C" {

int HLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags) {
    return Dispatch<int(const char *, const char *, char *, int, int)>(
        kova::test::kFileGetKeyValue, "HLIBCFileGetKeyValue", {Text(path), Text(key), Number(size), Number(flags)},
        real::HLIBCFileGetKeyValue, path, key, buf, size, flags);
}

int HLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *lineFormat) {
    return Dispatch<int(const char *, const char *, const char *, const char *)>(
        kova::test::kFileSetKeyValue, "HLIBCFileSetKeyValue",
        {Text(path), Text(key), Text(value), Text(lineFormat)}, real::HLIBCFileSetKeyValue, path, key, value,
        lineFormat);
}

int HLIBCFileRemoveKey(const char *path, const char *key) {
    return Dispatch<int(const char *, const char *)>(kova::test::kFileRemoveKey, "HLIBCFileRemoveKey",
                                                     {Text(path), Text(key)}, real::HLIBCFileRemoveKey, path, key);
}

SzHash *HLIBCSzHashAlloc(int size) {
    return Dispatch<SzHash *(int)>(kova::test::kSzHashAlloc, "HLIBCSzHashAlloc", {Number(size)},
                                   real::HLIBCSzHashAlloc, size);
}

int HLIBCSzHashSetValue(SzHash **hash, const char *name, const char *value) {
    return Dispatch<int(SzHash **, const char *, const char *)>(
        kova::test::kSzHashSetValue, "HLIBCSzHashSetValue",
        {hash == nullptr ? Text(nullptr) : Pointer(*hash), Text(name), Text(value)}, real::HLIBCSzHashSetValue,
        hash, name, value);
}

const char *HLIBCSzHashGetValue(const SzHash *hash, const char *name) {
    return Dispatch<const char *(const SzHash *, const char *)>(kova::test::kSzHashGetValue, "HLIBCSzHashGetValue",
                                                                {Pointer(hash), Text(name)},
                                                                real::HLIBCSzHashGetValue, hash, name);
}

int HLIBCSzHashEnumKey(const SzHash *hash, SzList **list) {
    return Dispatch<int(const SzHash *, SzList **)>(
        kova::test::kSzHashEnumKey, "HLIBCSzHashEnumKey",
        {Pointer(hash), list == nullptr ? Text(nullptr) : Pointer(*list)}, real::HLIBCSzHashEnumKey, hash, list);
}

void HLIBCSzHashFree(SzHash *hash) {
    Dispatch<void(SzHash *)>(kova::test::kSzHashFree, "HLIBCSzHashFree", {Pointer(hash)}, real::HLIBCSzHashFree,
                             hash);
}

SzList *HLIBCSzListAlloc(int size) {
    return Dispatch<SzList *(int)>(kova::test::kSzListAlloc, "HLIBCSzListAlloc", {Number(size)},
                                   real::HLIBCSzListAlloc, size);
}

const char *HLIBCSzListGet(const SzList *list, int index) {
    return Dispatch<const char *(const SzList *, int)>(kova::test::kSzListGet, "HLIBCSzListGet",
                                                       {Pointer(list), Number(index)}, real::HLIBCSzListGet, list,
                                                       index);
}

void HLIBCSzListFree(SzList *list) {
    Dispatch<void(SzList *)>(kova::test::kSzListFree, "HLIBCSzListFree", {Pointer(list)}, real::HLIBCSzListFree,
                             list);
}

int HLIBCErrGet(void) { return Dispatch<int()>(kova::test::kErrGet, "HLIBCErrGet", {}, real::HLIBCErrGet); }

const char *HLIBCErrorGetFile(void) {
    return Dispatch<const char *()>(kova::test::kErrorGetFile, "HLIBCErrorGetFile", {}, real::HLIBCErrorGetFile);
}

int HLIBCErrorGetLine(void) {
    return Dispatch<int()>(kova::test::kErrorGetLine, "HLIBCErrorGetLine", {}, real::HLIBCErrorGetLine);
}

void HLIBCErrSetEx(int code, const char *file, int line) {
    Dispatch<void(int, const char *, int)>(kova::test::kErrSetEx, "HLIBCErrSetEx",
                                           {Number(code), Text(file), Number(line)}, real::HLIBCErrSetEx, code,
                                           file, line);
}

int HLIBCStrTrimSpace(char *text, int flags) {
    return Dispatch<int(char *, int)>(kova::test::kStrTrimSpace, "HLIBCStrTrimSpace", {Text(text), Number(flags)},
                                      real::HLIBCStrTrimSpace, text, flags);
}

int HLIBCExecl(const char *path, int option, ...) {
    std::vector<const char *> args;
    va_list list;
    va_start(list, option);
    for (const char *arg = va_arg(list, const char *); arg != nullptr; arg = va_arg(list, const char *)) {
        if (args.size() == kova::test::kMaxCollectedArgs) {
            va_end(list);
            kova::test::Die("HLIBCExecl: more than 64 arguments; is the NULL terminator missing?", nullptr);
        }
        args.push_back(arg);
    }
    va_end(list);

    std::vector<std::string> texts;
    for (const char *arg : args) {
        texts.emplace_back(arg);
    }
    std::vector<std::string> rendered{Text(path), Number(option)};
    rendered.insert(rendered.end(), texts.begin(), texts.end());
    const auto forward = [&args](const char *p, int o) { return kova::test::ForwardExecl(p, o, args); };
    if (kova::test::tNesting > 0) {
        return forward(path, option);
    }
    auto replacement =
        kova::test::Enter<kova::test::ExeclFn>(kova::test::kExecl, "HLIBCExecl", std::move(rendered));
    kova::test::NestingGuard nested;
    if (replacement) {
        return (*replacement)(path == nullptr ? std::string() : std::string(path), option, texts);
    }
    return forward(path, option);
}

int HLIBGetSerialNumber(char *buf, int size) {
    return Dispatch<int(char *, int)>(kova::test::kGetSerialNumber, "HLIBGetSerialNumber", {Number(size)},
                                      real::HLIBGetSerialNumber, buf, size);
}

int KOVAHovinfoCloudServiceGetMacAddress(char *buf, int size) {
    return Dispatch<int(char *, int)>(kova::test::kGetMacAddress, "KOVAHovinfoCloudServiceGetMacAddress",
                                      {Number(size)}, real::KOVAHovinfoCloudServiceGetMacAddress, buf, size);
}

int HLIBHovinfoUserAgentGet(const char *client, char *buf, int size) {
    return Dispatch<int(const char *, char *, int)>(kova::test::kUserAgentGet, "HLIBHovinfoUserAgentGet",
                                                    {Text(client), Number(size)}, real::HLIBHovinfoUserAgentGet,
                                                    client, buf, size);
}

int HLIBServiceIsEnabled(const char *service) {
    return Dispatch<int(const char *)>(kova::test::kServiceIsEnabled, "HLIBServiceIsEnabled", {Text(service)},
                                       real::HLIBServiceIsEnabled, service);
}

int HLIBServiceStop(const char *service, int flags) {
    return Dispatch<int(const char *, int)>(kova::test::kServiceStop, "HLIBServiceStop",
                                            {Text(service), Number(flags)}, real::HLIBServiceStop, service, flags);
}

}  // extern "C"
