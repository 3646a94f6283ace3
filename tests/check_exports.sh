#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the shared library exports exactly its interface, unversioned, with the platform SONAMEs it needs,
# and calls its own exported functions by name only where a program may interpose them.
#
# Usage: check_exports.sh LIBKOVACLOUDSERVICE LIBKOVACORE LIBKOVASDK
# NM and READELF name the tools when they are not nm and readelf.
set -u
export LC_ALL=C

if [ $# -ne 3 ]; then
    echo "usage: $0 libkovacloudservice.so libkovacore.so libkovasdk.so" >&2
    exit 2
fi
library=$1
core=$2
sdk=$3
nm_tool=${NM:-nm}
readelf_tool=${READELF:-readelf}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for file in "$library" "$core" "$sdk"; do
    if [ ! -f "$file" ]; then
        echo "FAIL: $file does not exist" >&2
        exit 1
    fi
done

expected="gErrorCode
KOVACloudServiceGetErrorCode
GetMd5String
KOVACloudServiceHovtokenGenerateToken
KOVACloudServiceHovtokenGetToken
KOVACloudServiceHovtokenVerifyToken
KOVACloudServiceHttpsRequestSend
KOVACloudServiceHttpsResponseFree
KOVACloudServiceValidateApiKey
KOVACloudServiceRegisterApiKey
KOVACloudServiceGetApiKey
KOVACloudServiceRemoveApiKey
KOVACloudServiceActionHandler
KOVACloudServiceDataCrypto
Lock
Unlock"

if ! defined=$("$nm_tool" -D --defined-only "$library"); then
    echo "FAIL: $nm_tool -D --defined-only $library did not run" >&2
    exit 1
fi
names=$(printf '%s\n' "$defined" | awk 'NF >= 3 { print $3 } NF == 2 { print $2 }')

versioned=$(printf '%s\n' "$names" | grep '@' || true)
if [ -n "$versioned" ]; then
    fail "exported symbols carry a version (programs linked against the unversioned names would not bind):"
    printf '    %s\n' $versioned >&2
fi
if "$readelf_tool" -V "$library" | grep -q "Version definition section"; then
    fail "$library defines symbol versions (.gnu.version_d); the version script must use one anonymous node"
fi

actual_sorted=$(printf '%s\n' "$names" | sed 's/@.*//' | sort -u)
expected_sorted=$(printf '%s\n' "$expected" | sort -u)
extra=$(comm -13 <(printf '%s\n' "$expected_sorted") <(printf '%s\n' "$actual_sorted"))
missing=$(comm -23 <(printf '%s\n' "$expected_sorted") <(printf '%s\n' "$actual_sorted"))
if [ -n "$extra" ]; then
    fail "$library exports names outside its interface:"
    printf '    %s\n' $extra >&2
fi
if [ -n "$missing" ]; then
    fail "$library does not export:"
    printf '    %s\n' $missing >&2
fi

# Inside the library the operations call each other's internal functions; a
# call through an exported name shows as a dynamic relocation against it.
# Only the token generator and the digest are called so, for programs that
# interpose them; gErrorCode is the one exported object the code reaches.
if ! relocations=$("$readelf_tool" -rW "$library"); then
    echo "FAIL: $readelf_tool -rW $library did not run" >&2
    exit 1
fi
bound_to_self=$(printf '%s\n' "$relocations" | awk 'NF >= 5 { print $5 }' | sed 's/@.*//' | sort -u |
    comm -12 - <(printf '%s\n' "$expected_sorted"))
interposable="gErrorCode
GetMd5String
KOVACloudServiceHovtokenGenerateToken"
self_calls=$(comm -23 <(printf '%s\n' "$bound_to_self" | sed '/^$/d') <(printf '%s\n' "$interposable" | sort -u))
if [ -n "$self_calls" ]; then
    fail "$library calls its own exported functions by name (call their internal functions instead):"
    printf '    %s\n' $self_calls >&2
fi

# dynamic_entries FILE TAG: the values of one tag of the dynamic section.
dynamic_entries() {
    "$readelf_tool" -d "$1" | awk -v tag="($2)" '$2 == tag { v = $NF; gsub(/^\[|\]$/, "", v); print v }'
}

soname=$(dynamic_entries "$library" SONAME)
if [ "$soname" != "libkovacloudservice.so.1" ]; then
    fail "$library has SONAME '${soname}', expected libkovacloudservice.so.1"
fi
needed=$(dynamic_entries "$library" NEEDED)
for want in libkovacore.so.6 libkovasdk.so.6; do
    if ! printf '%s\n' "$needed" | grep -qx "$want"; then
        fail "$library does not record NEEDED $want (it has: $(echo $needed))"
    fi
done

core_soname=$(dynamic_entries "$core" SONAME)
if [ "$core_soname" != "libkovacore.so.6" ]; then
    fail "$core has SONAME '${core_soname}', expected libkovacore.so.6"
fi
sdk_soname=$(dynamic_entries "$sdk" SONAME)
if [ "$sdk_soname" != "libkovasdk.so.6" ]; then
    fail "$sdk has SONAME '${sdk_soname}', expected libkovasdk.so.6"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures export check(s) failed for $library" >&2
    exit 1
fi
echo "OK: $library exports exactly its $(printf '%s\n' "$expected" | wc -l) interface names, unversioned; SONAMEs and NEEDED entries match; no self-call by name but the interposable ones"
