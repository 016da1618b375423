// The files and registry entries a recorder host keeps for the library:
// the configuration file's INI keys, the user file's 112-byte records, the
// super-user entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/host_files.h"

constexpr const char* kConfigPath = kHostConfigFile;
constexpr const char* kUserFilePath = kHostUserFile;

struct UserEntry {
    std::string name;      // at most 31 bytes
    std::string password;  // at most 35 bytes
    bool rights[kRightsCount];
};

// Sets key=value in section, keeping every other line; makes the file and
// its folders when missing. mode applies to a newly made file (POSIX).
bool SetIniValue(const std::string& path, const std::string& section, const std::string& key,
                 const std::string& value, int mode, std::string* error);
// The key's integer value, or fallback when the file, section or key is missing.
int64_t GetIniInt(const std::string& path, const std::string& section, const std::string& key,
                  int64_t fallback);

// Replaces the user file with one record per entry.
bool WriteUserFile(const std::string& path, const std::vector<UserEntry>& users,
                   std::string* error);
// The registry's "Orvalle\SuperUser" values UserName and UserPwd; on POSIX in
// the library's registry file, which *where names.
bool WriteSuperUser(const std::string& name, const std::string& password, std::string* where,
                    std::string* error);
