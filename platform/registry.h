// SPDX-License-Identifier: GPL-3.0-or-later
// The per-user registry: HKEY_CURRENT_USER (and HKEY_LOCAL_MACHINE, a second tree of the same
// user's state; HKEY_CLASSES_ROOT reads and writes HKEY_CURRENT_USER\Software\Classes) kept in
// one file under the state root, registry/registry.dat. Key and value names are compared
// ignoring case (Latin and Cyrillic), and keep the case they were created with. Every change
// is a read-modify-write of the whole file under an exclusive file lock, written to a temporary
// file, flushed and renamed over the old one: two processes writing at once lose nothing, and a
// crash leaves either the old or the new file. Values are stored as the bytes given (REG_SZ
// counts as written, with or without its terminator); text values are written as text. A
// process parses the file once per change: each access checks only its first line and its
// identity. Value names are bounded at 16,383 characters and data at 1 MiB (text counted in
// 2-byte units), as on Windows; larger ones are refused with ERROR_INVALID_PARAMETER.
#pragma once

#include "platform/win_types.h"

using HKEY = struct HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
struct SECURITY_ATTRIBUTES;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define ERROR_BADKEY 1010L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_KEY_DELETED 1018L
#define ERROR_NOT_ENOUGH_QUOTA 1816L

extern "C" {

// ERROR_FILE_NOT_FOUND for a missing key; ERROR_ACCESS_DENIED for a write through a key opened
// without KEY_SET_VALUE / KEY_CREATE_SUB_KEY.
__attribute__((visibility("default"))) LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey,
                                                             DWORD ulOptions, REGSAM samDesired,
                                                             PHKEY phkResult);
__attribute__((visibility("default"))) LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey,
                                                           PHKEY phkResult);
// Creates the missing keys of the path ("a\b\c").
__attribute__((visibility("default"))) LSTATUS RegCreateKeyExW(
    HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
    const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
__attribute__((visibility("default"))) LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey,
                                                             PHKEY phkResult);
// A null or empty name is the key's default value.
__attribute__((visibility("default"))) LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName,
                                                              DWORD Reserved, DWORD dwType,
                                                              const BYTE* lpData, DWORD cbData);
// Without lpData: the size in *lpcbData. A buffer too small: ERROR_MORE_DATA and the size.
__attribute__((visibility("default"))) LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName,
                                                                LPDWORD lpReserved, LPDWORD lpType,
                                                                LPBYTE lpData, LPDWORD lpcbData);
__attribute__((visibility("default"))) LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
__attribute__((visibility("default"))) LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes a key with all its subkeys and values; a null or empty lpSubKey empties hKey itself.
__attribute__((visibility("default"))) LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// Subkey names and values by index, in the order they were created; ERROR_NO_MORE_ITEMS after
// the last. Sizes in characters without the terminator (lpcchName in/out).
__attribute__((visibility("default"))) LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex,
                                                             LPWSTR lpName, LPDWORD lpcchName,
                                                             LPDWORD lpReserved, LPWSTR lpClass,
                                                             LPDWORD lpcchClass,
                                                             FILETIME* lpftLastWriteTime);
__attribute__((visibility("default"))) LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex,
                                                             LPWSTR lpValueName,
                                                             LPDWORD lpcchValueName,
                                                             LPDWORD lpReserved, LPDWORD lpType,
                                                             LPBYTE lpData, LPDWORD lpcbData);
__attribute__((visibility("default"))) LSTATUS RegCloseKey(HKEY hKey);

// RegSetValueExW within a quota of the key's own: refused with ERROR_NOT_ENOUGH_QUOTA, the key
// unchanged, when its values would then number more than maxValues or hold more than maxBytes
// together (names and data, as Windows counts them). Decided under the registry's write lock,
// so that writers in two processes never pass the quota between them.
__attribute__((visibility("default"))) LSTATUS KvRegSetValueWithinQuotaW(
    HKEY hKey, LPCWSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData, DWORD maxValues,
    unsigned long long maxBytes);

}  // extern "C"
