// SPDX-License-Identifier: MIT
// The platform functions that the test programs' fake records and overrides: one line each, the only list of them.
//
// An X-macro list without an include guard: the includer defines
// KOVA_PLATFORM_FUNCTION(Result, Name, Params, Args, Setter, Rendered, Failure, FailValue)
// to make one piece per function (a declaration, a forwarder, a dispatcher,
// a fault), and the list undefines it again at its end.
//   Result, Name, Params  the declaration in kovacore.h or kovasdk.h
//   Args                  the parameter names, to pass a call on
//   Setter                PlatformFake::On<Setter> sets the function's override
//   Rendered              the texts a call is recorded with: strings as they
//                         are ("<null>" for NULL), numbers in decimal, pointers
//                         as "<null>" or "%p"
//   Failure, FailValue    how PlatformFake::FailNthCall fails a call: Fails
//                         returns FailValue; FailsRecorded also sets the
//                         calling thread's error record first; Never has no
//                         failure (releases, the error record's own functions)
// A new platform function is declared in its platform header, written in its
// stand-in and given one line here. HLIBCExecl, whose argument list is
// variadic, is the one function platform_fake.cpp writes out by hand.

// clang-format off
KOVA_PLATFORM_FUNCTION(int, HLIBCFileGetKeyValue, (const char *path, const char *key, char *buf, int size, int flags),
                       (path, key, buf, size, flags), FileGetKeyValue,
                       ({Text(path), Text(key), Number(size), Number(flags)}), FailsRecorded, -1)
KOVA_PLATFORM_FUNCTION(int, HLIBCFileSetKeyValue,
                       (const char *path, const char *key, const char *value, const char *lineFormat),
                       (path, key, value, lineFormat), FileSetKeyValue,
                       ({Text(path), Text(key), Text(value), Text(lineFormat)}), FailsRecorded, -1)
KOVA_PLATFORM_FUNCTION(int, HLIBCFileRemoveKey, (const char *path, const char *key), (path, key), FileRemoveKey,
                       ({Text(path), Text(key)}), FailsRecorded, -1)
KOVA_PLATFORM_FUNCTION(SzHash *, HLIBCSzHashAlloc, (int size), (size), SzHashAlloc, ({Number(size)}), Fails, nullptr)
KOVA_PLATFORM_FUNCTION(int, HLIBCSzHashSetValue, (SzHash **hash, const char *name, const char *value),
                       (hash, name, value), SzHashSetValue,
                       ({hash == nullptr ? Text(nullptr) : Pointer(*hash), Text(name), Text(value)}), Fails, -1)
KOVA_PLATFORM_FUNCTION(const char *, HLIBCSzHashGetValue, (const SzHash *hash, const char *name), (hash, name),
                       SzHashGetValue, ({Pointer(hash), Text(name)}), Fails, nullptr)
KOVA_PLATFORM_FUNCTION(int, HLIBCSzHashEnumKey, (const SzHash *hash, SzList **list), (hash, list), SzHashEnumKey,
                       ({Pointer(hash), list == nullptr ? Text(nullptr) : Pointer(*list)}), Fails, -1)
KOVA_PLATFORM_FUNCTION(void, HLIBCSzHashFree, (SzHash *hash), (hash), SzHashFree, ({Pointer(hash)}), Never, none)
KOVA_PLATFORM_FUNCTION(SzList *, HLIBCSzListAlloc, (int size), (size), SzListAlloc, ({Number(size)}), Fails, nullptr)
KOVA_PLATFORM_FUNCTION(const char *, HLIBCSzListGet, (const SzList *list, int index), (list, index), SzListGet,
                       ({Pointer(list), Number(index)}), Fails, nullptr)
KOVA_PLATFORM_FUNCTION(void, HLIBCSzListFree, (SzList *list), (list), SzListFree, ({Pointer(list)}), Never, none)
KOVA_PLATFORM_FUNCTION(int, HLIBCErrGet, (), (), ErrGet, ({}), Never, none)
KOVA_PLATFORM_FUNCTION(const char *, HLIBCErrorGetFile, (), (), ErrorGetFile, ({}), Never, none)
KOVA_PLATFORM_FUNCTION(int, HLIBCErrorGetLine, (), (), ErrorGetLine, ({}), Never, none)
KOVA_PLATFORM_FUNCTION(void, HLIBCErrSetEx, (int code, const char *file, int line), (code, file, line), ErrSetEx,
                       ({Number(code), Text(file), Number(line)}), Never, none)
KOVA_PLATFORM_FUNCTION(int, HLIBCStrTrimSpace, (char *text, int flags), (text, flags), StrTrimSpace,
                       ({Text(text), Number(flags)}), Fails, -1)
KOVA_PLATFORM_FUNCTION(int, HLIBGetSerialNumber, (char *buf, int size), (buf, size), GetSerialNumber,
                       ({Number(size)}), FailsRecorded, -1)
KOVA_PLATFORM_FUNCTION(int, KOVAHovinfoCloudServiceGetMacAddress, (char *buf, int size), (buf, size), GetMacAddress,
                       ({Number(size)}), FailsRecorded, -1)
KOVA_PLATFORM_FUNCTION(int, HLIBHovinfoUserAgentGet, (const char *client, char *buf, int size), (client, buf, size),
                       UserAgentGet, ({Text(client), Number(size)}), Fails, -1)
KOVA_PLATFORM_FUNCTION(int, HLIBServiceIsEnabled, (const char *service), (service), ServiceIsEnabled,
                       ({Text(service)}), Fails, -1)
KOVA_PLATFORM_FUNCTION(int, HLIBServiceStop, (const char *service, int flags), (service, flags), ServiceStop,
                       ({Text(service), Number(flags)}), Fails, -1)
// clang-format on

#undef KOVA_PLATFORM_FUNCTION
