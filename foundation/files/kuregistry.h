#pragma once
// Reading values of the registry (the files of platform/registry.h). Both readers return false on
// any failure (file, key or value missing, wrong type, failed expansion) and then leave the output
// unchanged.

#include <string>

// A REG_DWORD value; currentUser selects HKEY_CURRENT_USER, else HKEY_LOCAL_MACHINE.
bool kuReadRegistryDword(bool currentUser, const std::string& keyPath, const std::string& valueName,
                         int& value);

// A REG_SZ value, or a REG_EXPAND_SZ value when allowExpand is true (then with its "%NAME%"
// references expanded).
bool kuReadRegistryString(bool currentUser, const std::string& keyPath, const std::string& valueName,
                          std::string& value, bool allowExpand);

// Why the registry file of the root, which is there, cannot be read (the file and the reason): its
// values are then missing to the readers above. Empty when it reads or is missing.
std::string kuRegistryFileProblem(bool currentUser);
