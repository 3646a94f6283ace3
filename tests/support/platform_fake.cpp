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

// Marks a scope in which platform calls on this thread skip recording and overrides. It counts
// instead of setting a flag because scopes nest: an override that calls real:: goes from 1 to 2
// and back to 1, and is still bypassed afterwards. The destructor also restores the depth when an
// override throws.
class NestingGuard {
public:
    NestingGuard() { ++tNesting; }
    ~NestingGuard() { --tNesting; }
    NestingGuard(const NestingGuard &) = delete;
    NestingGuard &operator=(const NestingGuard &) = delete;
};

// One slot per row of platform_functions.h, named after the row's setter. Each inclusion of that
// header is preceded by a new definition of the row macro, so the slots, setters, forwards and
// exported functions all come from the same rows.
enum Slot : std::size_t {
#define KOVA_PLATFORM_FUNCTION(Result, Name, Params, Args, Setter, Rendered, Failure, FailValue) k##Setter,
#include "support/platform_functions.h"
    // Added by hand because a variadic function does not fit the row macro. kSlotCount must stay
    // last, as it sizes the array of overrides.
    kExecl,
    kSlotCount
};

using ExeclFn = int(const std::string &, int, const std::vector<std::string> &);

// Everything here is guarded by the mutex. The overrides are stored without their type because
// each slot has its own signature; whoever reads a slot must cast back to the signature it was
// stored with.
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

// RTLD_NEXT starts the search after the object this code is in, so it finds the shared library's
// function. A plain lookup could return the test program's own definition, which would then
// forward to itself.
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

// Null is handled apart because what %p prints for it depends on the C library.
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
    // The call is recorded and its override fetched under one lock. The returned shared_ptr keeps
    // the override alive after the lock is released, even if another thread replaces it or the
    // fake ends meanwhile.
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

// The overrides' own type of a slot, held or not.
template <typename Signature>
std::shared_ptr<const std::function<Signature>> CurrentOverride(Slot slot) {
    FakeState &state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    return std::static_pointer_cast<const std::function<Signature>>(state.overrides[slot]);
}

// The common path of every fake: bypass when nested, else record and run the
// override (through callOverride, which passes the call's arguments) or the
// stand-in (forward).
template <typename Signature, typename Forward, typename CallOverride>
auto Dispatch(Slot slot, const char *function, std::vector<std::string> rendered, Forward forward,
              CallOverride callOverride) {
    if (tNesting > 0) {
        return forward();
    }
    auto replacement = Enter<Signature>(slot, function, std::move(rendered));
    NestingGuard nested;
    if (replacement) {
        return callOverride(*replacement);
    }
    return forward();
}

// HLIBCErrSetEx may keep the file pointer, so the texts tests pass live forever.
const char *Intern(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    static std::mutex *mutex = new std::mutex;
    static std::set<std::string> *texts = new std::set<std::string>;
    std::lock_guard<std::mutex> guard(*mutex);
    // A set's nodes do not move when it grows, so pointers handed out earlier stay valid, and
    // equal texts share one pointer.
    return texts->insert(text).first->c_str();
}

// Picks the calls a Fail... helper fails: every one, or only the nth.
class Chooser {
public:
    // The counter is shared because std::function copies its target; with a plain int each copy
    // would count for itself. With nth 2 the first call passes, the second fails and the third
    // passes again. With nth 0 every call fails.
    explicit Chooser(int nth) : nth_(nth), seen_(std::make_shared<std::atomic<int>>(0)) {}
    bool operator()() const {
        const int number = ++*seen_;
        return nth_ == 0 || number == nth_;
    }

private:
    int nth_;
    std::shared_ptr<std::atomic<int>> seen_;
};

// An errCode of 0 leaves the library's error as it was. Going through real:: keeps the setting of
// the error out of the recorded calls.
void SetError(int errCode, const char *errFile, int errLine) {
    if (errCode != 0) {
        real::HLIBCErrSetEx(errCode, errFile, errLine);
    }
}

// Cuts the text to the buffer and always terminates it: "SN0001" into 4 bytes gives "SN0". A null
// buffer or a size of zero or less is left alone.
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
    // The terminator is cast because a variadic call needs a real char pointer there. With no
    // arguments the pack is empty and only the terminator follows option.
    return fn(path, option, args[I]..., static_cast<const char *>(nullptr));
}

// The number of arguments in a C call is fixed at compile time, so the table holds one function
// for each count. Entry 2, for instance, calls fn(path, option, args[0], args[1], NULL).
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
    // The + 1 makes room for the call without arguments: 17 entries, for counts 0 to 16. The check
    // below must come before the table is indexed.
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
    // The state is shared by the whole process, so only one fake may live at a time. Clearing the
    // slots also drops overrides set before this fake began.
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

// Calls returned a copy, so its entries can be moved out without touching the record.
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

// Only the record is emptied; overrides stay set and their counts of calls go on.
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
            // Arguments were turned into text when recorded, so numbers are quoted too, as in
            // HLIBCExecl("/bin/x", "0", "a").
            out << (i == 0 ? "" : ", ") << '"' << call.args[i] << '"';
        }
        out << ")\n";
    }
    return out.str();
}

// Defines one On... setter per row, each storing into the slot of the same name.
#define KOVA_PLATFORM_FUNCTION(Result, Name, Params, Args, Setter, Rendered, Failure, FailValue) \
    void PlatformFake::On##Setter(std::function<Result Params> fn) { SetOverride(k##Setter, std::move(fn)); }
#include "support/platform_functions.h"
// The override takes the arguments as a vector, since a std::function cannot have a variadic
// signature.
void PlatformFake::OnExecl(std::function<ExeclFn> fn) { SetOverride(kExecl, std::move(fn)); }

// One case of FailNthCall for each function that can fail: the nth call
// fails, the others keep the override set before.
// Params and Args are parenthesised lists already, and stand as they are.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KOVA_FAIL_NTH_CASE(Result, Name, Params, Args, Setter, FailValue, record)           \
    if (function == #Name) {                                                                \
        const auto previous = CurrentOverride<Result Params>(k##Setter);                    \
        SetOverride<Result Params>(k##Setter, [=, choose = Chooser(nth)] Params -> Result { \
            if (choose()) {                                                                 \
                if (record) {                                                               \
                    SetError(errCode, file, errLine);                                       \
                }                                                                           \
                return FailValue;                                                           \
            }                                                                               \
            return previous ? (*previous)Args : real::Name Args;                            \
        });                                                                                 \
        return true;                                                                        \
    }
// NOLINTEND(bugprone-macro-parentheses)
#define KOVA_FAIL_NTH_Never(Result, Name, Params, Args, Setter, FailValue)
// The row's Failure word is pasted onto KOVA_FAIL_NTH_ and so picks the macro. Never produces no
// case, Fails returns the row's failure value alone, and FailsRecorded sets the error first.
#define KOVA_FAIL_NTH_Fails(Result, Name, Params, Args, Setter, FailValue) \
    KOVA_FAIL_NTH_CASE(Result, Name, Params, Args, Setter, FailValue, false)
#define KOVA_FAIL_NTH_FailsRecorded(Result, Name, Params, Args, Setter, FailValue) \
    KOVA_FAIL_NTH_CASE(Result, Name, Params, Args, Setter, FailValue, true)

// Compares the name with each row in turn and returns false when none that can fail matches.
// Failures can be stacked, as the earlier override is captured and gets the calls this one lets
// through. It counts only those: with nth 1 set first and nth 3 second, calls 1 and 3 fail, and
// the earlier override never sees call 3.
bool PlatformFake::FailNthCall(const std::string &function, int nth, int errCode, const char *errFile,
                               int errLine) {
    // The override outlives this call and the caller's string may not, so the interned copy is
    // captured.
    const char *file = Intern(errFile);
#define KOVA_PLATFORM_FUNCTION(Result, Name, Params, Args, Setter, Rendered, Failure, FailValue) \
    KOVA_FAIL_NTH_##Failure(Result, Name, Params, Args, Setter, FailValue)
#include "support/platform_functions.h"
    if (function == "HLIBCExecl") {
        const auto previous = CurrentOverride<ExeclFn>(kExecl);
        // A failure here is a plain -1; errCode and the file are not used for this function.
        SetOverride<ExeclFn>(kExecl, [=, choose = Chooser(nth)](const std::string &path, int option,
                                                                const std::vector<std::string> &args) {
            if (choose()) {
                return -1;
            }
            return previous ? (*previous)(path, option, args) : real::HLIBCExecl(path.c_str(), option, args);
        });
        return true;
    }
    return false;
}

bool PlatformFake::CanFail(const std::string &function) {
    // The rows marked Never each add their name and the others expand to nothing. HLIBCExecl has
    // no row, so it counts as able to fail, which agrees with FailNthCall.
    static const std::set<std::string> kCannotFail = {
#define KOVA_PLATFORM_FUNCTION(Result, Name, Params, Args, Setter, Rendered, Failure, FailValue) \
    KOVA_IF_NEVER_##Failure(#Name)
#define KOVA_IF_NEVER_Never(name) name,
#define KOVA_IF_NEVER_Fails(name)
#define KOVA_IF_NEVER_FailsRecorded(name)
#include "support/platform_functions.h"
    };
    return kCannotFail.count(function) == 0;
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

// Sets no error; the caller sees only the result.
void PlatformFake::FailUserAgent(int result, int nth) {
    OnUserAgentGet([=, choose = Chooser(nth)](const char *client, char *buf, int size) {
        return choose() ? result : real::HLIBHovinfoUserAgentGet(client, buf, size);
    });
}

// An empty path matches every file. A null path from the library matches only then.
void PlatformFake::FailFileGetKeyValue(const std::string &path, int result, int errCode, const char *errFile,
                                       int errLine, int nth) {
    const char *file = Intern(errFile);
    OnFileGetKeyValue([=, choose = Chooser(nth)](const char *p, const char *key, char *buf, int size, int flags) {
        const bool matches = path.empty() || (p != nullptr && path == p);
        // The path is tested first, so calls for other files do not advance the count. With nth 2
        // and path "a", the calls b, a, a fail at the third.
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
            // As above, only calls for the matching file are counted.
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
        // The short circuit matters here too: choose() must not run for another file's call.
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
        // On a chosen call the hash is left untouched, so values set earlier are still in it.
        return choose() ? -1 : real::HLIBCSzHashSetValue(hash, name, value);
    });
}

void PlatformFake::FailSzListAlloc(int nth) {
    OnSzListAlloc([choose = Chooser(nth)](int size) -> SzList * {
        return choose() ? nullptr : real::HLIBCSzListAlloc(size);
    });
}

// Fixes three values through overrides that hold their own copies, so the arguments need not
// outlive this call. Each returns 0 even when Copy had to shorten the text. A later
// FailSerialNumber, FailMacAddress or FailUserAgent replaces the matching override, while
// FailNthCall keeps it for the calls it does not fail.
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

// NOLINTBEGIN(bugprone-macro-parentheses)
#define KOVA_PLATFORM_FUNCTION(Result, Name, Params, Args, Setter, Rendered, Failure, FailValue) \
    Result Name Params {                                                                         \
        NestingGuard nested;                                                                     \
        return KOVA_REAL_FN(Name) Args;                                                          \
    }
// NOLINTEND(bugprone-macro-parentheses)
#include "support/platform_functions.h"

// The pointers borrow from args, which lives until the call returns. ForwardExecl does the nesting
// and aborts above 16 arguments.
int HLIBCExecl(const char *path, int option, const std::vector<std::string> &args) {
    std::vector<const char *> pointers;
    pointers.reserve(args.size());
    for (const std::string &arg : args) {
        pointers.push_back(arg.c_str());
    }
    return ForwardExecl(path, option, pointers);
}

}  // namespace real
}  // namespace kova::test

// --- The platform functions the test programs link ------------------------------

using kova::test::Dispatch;
using kova::test::Number;
using kova::test::Pointer;
using kova::test::Text;
namespace real = kova::test::real;

// The parentheses around each list of texts go here.
#define KOVA_UNPARENTHESISED(...) __VA_ARGS__

extern "C" {

// Defines the functions under their exported names, so calls that bind to the test program arrive
// here. The lambdas capture the parameters by reference, which holds because Dispatch runs them
// before it returns.
#define KOVA_PLATFORM_FUNCTION(Result, Name, Params, Args, Setter, Rendered, Failure, FailValue)         \
    Result Name Params {                                                                                 \
        return Dispatch<Result Params>(                                                                  \
            kova::test::k##Setter, #Name, std::vector<std::string> KOVA_UNPARENTHESISED Rendered,        \
            [&] { return real::Name Args; }, [&](const auto &replacement) { return replacement Args; }); \
    }
#include "support/platform_functions.h"

// Follows the same path as Dispatch, written out because the arguments must first be collected
// from the variadic list, even for a nested call that is only forwarded.
int HLIBCExecl(const char *path, int option, ...) {
    std::vector<const char *> args;
    va_list list;
    va_start(list, option);
    for (const char *arg = va_arg(list, const char *); arg != nullptr; arg = va_arg(list, const char *)) {
        // Stops at the 65th argument that is not null, since a list without its terminator would
        // be read on past its end.
        if (args.size() == kova::test::kMaxCollectedArgs) {
            va_end(list);
            kova::test::Die("HLIBCExecl: more than 64 arguments; is the NULL terminator missing?", nullptr);
        }
        args.push_back(arg);
    }
    va_end(list);

    // Copies for the override and the record. The record holds the path and the option first, so
    // the arguments start at index 2.
    std::vector<std::string> texts;
    for (const char *arg : args) {
        texts.emplace_back(arg);
    }
    std::vector<std::string> rendered{Text(path), Number(option)};
    rendered.insert(rendered.end(), texts.begin(), texts.end());
    // Forwards the caller's own pointers and not the copies in texts.
    const auto forward = [&args](const char *p, int o) { return kova::test::ForwardExecl(p, o, args); };
    if (kova::test::tNesting > 0) {
        return forward(path, option);
    }
    auto replacement =
        kova::test::Enter<kova::test::ExeclFn>(kova::test::kExecl, "HLIBCExecl", std::move(rendered));
    kova::test::NestingGuard nested;
    if (replacement) {
        // A std::string cannot be made from null, so an override sees a null path as an empty one;
        // the record shows it as "<null>".
        return (*replacement)(path == nullptr ? std::string() : std::string(path), option, texts);
    }
    return forward(path, option);
}

}  // extern "C"
