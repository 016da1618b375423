// Where the host keeps what the library reads: its files under the current
// directory ('/' between parts; the platform turns it into the native
// separator), their INI sections and keys, and the registry keys under
// HKEY_CURRENT_USER. The host writes them; the library, the tools and the
// tests all name them from here.
#pragma once

#include <cstdint>

// The configuration file.
constexpr char kHostConfigFile[] = "SysConfig/SysSet.ext";
constexpr char kPortSection[] = "Transfers Options";
constexpr char kPortKey[] = "MobileStreamPort";
constexpr char kWebSiteSection[] = "Http Options";
constexpr char kWebSitePortKey[] = "WebSitePort";
constexpr char kSystemSection[] = "System Options";
constexpr char kChannelCountKey[] = "MaxRecCount";

// The user file: 112-byte user records, no header, no count. A record holds
// the name and the password as zero-padded text, then three flag bytes, one
// per right: nonzero grants it.
constexpr char kHostUserFile[] = "User/User.she";
constexpr uint32_t kUserRecordSize = 112;
constexpr uint32_t kUserNameOffset = 0;
constexpr uint32_t kUserNameSize = 32;
constexpr uint32_t kPasswordOffset = 32;
constexpr uint32_t kPasswordSize = 36;
constexpr uint32_t kRightsOffset = 68;
constexpr uint32_t kRightsCount = 3;

// The registry: the super user's entry, and the dynamic-DNS label.
constexpr char kSuperUserKey[] = "Orvalle\\SuperUser\\";
constexpr char kSuperUserNameValue[] = "UserName";
constexpr char kSuperUserPasswordValue[] = "UserPwd";
constexpr char kDdnsKey[] = "Software\\DNSClient\\";
constexpr char kDdnsValue[] = "Host";
