// MobileVerify: the super user of the registry first, then the host's user
// file, each read afresh at every call.
#include "access/login_verify.h"

#include <atomic>
#include <cstring>

#include "state/server_state.h"
#include "wire/ascii_fold.h"
#include "wire/host_files.h"

platform::Lock verifyLock;

namespace {

bool verifyLockMade = false;
// verifyLock is made and not yet retired. Read by host threads, each of
// which DestroyMobileDll waits for once it has cleared this.
std::atomic<bool> verifyLockOpen{false};

}  // namespace

void MakeVerifyLock() {
    platform::LockInit(&verifyLock);
    verifyLockMade = true;
    verifyLockOpen.store(true, std::memory_order_seq_cst);
}

void RetireVerifyLock() { verifyLockOpen.store(false, std::memory_order_seq_cst); }

void DeleteVerifyLock() {
    if (!verifyLockMade) return;
    platform::LockDelete(&verifyLock);
    verifyLockMade = false;
}

namespace {

// What each of a user record's rights adds to the login's code.
constexpr int32_t kRightBits[kRightsCount] = {8, 16, 32};

// The super-user entry's values are read into buffers of this size.
constexpr uint32_t kRegistryTextSize = 64;

// The fields the library reads from a UserRecord.
struct UserRecord {
    std::string_view userName;
    std::string_view password;
    const uint8_t* rights;
};

std::string_view TextOf(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// Text up to its first zero byte, never past its field.
std::string_view FieldText(const uint8_t* bytes, uint32_t offset, uint32_t size) {
    const char* begin = reinterpret_cast<const char*>(bytes + offset);
    const void* zero = std::memchr(begin, 0, size);
    return {begin,
            zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - begin) : size};
}

UserRecord ReadUserRecord(const uint8_t* record) {
    return {FieldText(record, kUserNameOffset, kUserNameSize),
            FieldText(record, kPasswordOffset, kPasswordSize), record + kRightsOffset};
}

// The super user's texts match without regard to letter case; the bytes
// of double-byte characters in the host's code page compare as they stand.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return EqualFoldingAscii(a, b, platform::IsLeadByte);
}

// One value of the super-user key; a value that does not fit counts as missing.
bool ReadRegistryText(platform::RegistryKey key, const char* name,
                      uint8_t (&buffer)[kRegistryTextSize], std::string_view* text) {
    std::memset(buffer, 0, sizeof(buffer));
    uint32_t size = sizeof(buffer);
    if (platform::RegistryQueryString(key, name, reinterpret_cast<char*>(buffer), &size) !=
        platform::kRegOk) {
        return false;
    }
    *text = FieldText(buffer, 0, kRegistryTextSize);
    return true;
}

bool IsSuperUser(std::string_view name, std::string_view password) {
    platform::RegistryKey key = 0;
    if (platform::RegistryOpen(kSuperUserKey, &key) != platform::kRegOk) return false;
    uint8_t nameBuffer[kRegistryTextSize];
    uint8_t passwordBuffer[kRegistryTextSize];
    std::string_view storedName;
    std::string_view storedPassword;
    // The password matches regardless of letter case, like the name: phones
    // and hosts rely on it.
    const bool match =
        ReadRegistryText(key, kSuperUserNameValue, nameBuffer, &storedName) &&
        ReadRegistryText(key, kSuperUserPasswordValue, passwordBuffer, &storedPassword) &&
        EqualIgnoringCase(name, storedName) && EqualIgnoringCase(password, storedPassword);
    platform::RegistryClose(key);
    return match;
}

// "MaxRecCount", 0 when the file or key is missing or the path is too long.
int32_t ReadMaxRecCount() {
    char path[platform::kMaxPath];
    if (!platform::HostPath(path, kHostConfigFile)) return 0;
    return platform::ProfileReadInt(kSystemSection, kChannelCountKey, 0, path);
}

// The channel count of an ordinary verdict: the server's when it is a valid
// count, else the configured one, which the server then keeps as it stands.
int32_t RefreshChannelCount() {
    const int32_t current = serverState.channelCount.load(std::memory_order_relaxed);
    if (current >= 1 && current <= kChannelTableSize) return current;
    const int32_t configured = ReadMaxRecCount();
    serverState.channelCount.store(configured, std::memory_order_relaxed);
    return configured;
}

// The channel count of an accepted phone verdict: the configured one when it
// is a valid count, else 0; never taken from or stored in the server state.
int32_t PhoneChannelCount() {
    const int32_t configured = ReadMaxRecCount();
    return (configured >= 1 && configured <= kChannelTableSize) ? configured : 0;
}

// 32-bit arithmetic that wraps, so an absurd configured count cannot
// overflow a signed value.
LoginVerdict OrdinaryVerdict(int32_t channelCount, int32_t code) {
    return static_cast<LoginVerdict>(static_cast<uint32_t>(channelCount) * kVerdictPerChannel +
                                     static_cast<uint32_t>(code));
}

struct UserFileScan {
    int32_t code = kCodeUnknownUser;
    bool matched = false;
};

// A missing, held or unreachable file leaves code 0;
// a read error ends the scan with the code reached so far.
UserFileScan ScanUserFile(std::string_view name, std::string_view password) REQUIRES(verifyLock) {
    UserFileScan scan;
    char path[platform::kMaxPath];
    if (!platform::HostPath(path, kHostUserFile)) return scan;
    const platform::FileHandle file = platform::OpenExclusiveRead(path);
    if (file == platform::kInvalidFile) return scan;
    uint8_t bytes[kUserRecordSize];
    for (;;) {
        std::memset(bytes, 0, sizeof(bytes));
        if (platform::FileRead(file, bytes, kUserRecordSize) !=
            static_cast<int32_t>(kUserRecordSize)) {
            break;  // end of file, a trailing partial record, or a read error
        }
        const UserRecord record = ReadUserRecord(bytes);
        if (record.userName != name) continue;
        scan.code = kCodeWrongPassword;
        if (record.password != password) continue;
        scan.matched = true;
        scan.code = kCodeAccepted;
        for (uint32_t i = 0; i < kRightsCount; ++i) {
            if (record.rights[i] != 0) scan.code += kRightBits[i];
        }
        break;
    }
    platform::FileClose(file);
    return scan;
}

// The user-file check with its channel-count refresh, under verifyLock while
// the lock is open. Without it, the file's exclusive open alone keeps two
// checks apart: the later one finds the file held, as if it were missing.
LoginVerdict CheckUserFile(std::string_view name, std::string_view secret, bool phoneForm)
    NO_THREAD_SAFETY_ANALYSIS {
    const bool locked = verifyLockOpen.load(std::memory_order_seq_cst);
    if (locked) platform::LockEnter(&verifyLock);
    const UserFileScan scan = ScanUserFile(name, secret);
    LoginVerdict verdict = OrdinaryVerdict(RefreshChannelCount(), scan.code);
    if (phoneForm) verdict = scan.matched ? kPhoneAccepted + PhoneChannelCount() : kPhoneRefused;
    if (locked) platform::LockLeave(&verifyLock);
    return verdict;
}

LoginVerdict Verify(const char* userName, int32_t /*userNameLength*/, const char* password,
                    int32_t /*passwordLength*/) {
    std::string_view name = TextOf(userName);
    const std::string_view secret = TextOf(password);
    const bool phoneForm = name.starts_with(PhoneLoginPrefix);
    if (phoneForm) name.remove_prefix(PhoneLoginPrefix.size());

    if (IsSuperUser(name, secret)) {
        if (phoneForm) return kPhoneAccepted + PhoneChannelCount();
        return OrdinaryVerdict(RefreshChannelCount(), kCodeAllRights);
    }

    return CheckUserFile(name, secret, phoneForm);
}

}  // namespace

// Counted, so that DestroyMobileDll deletes verifyLock only once no host
// thread is inside.
extern "C" MOBILE_API int32_t MOBILE_CALL MobileVerify(const char* userName,
                                                       int32_t userNameLength,
                                                       const char* password,
                                                       int32_t passwordLength) {
    const HostCall counted;
    return Verify(userName, userNameLength, password, passwordLength);
}

bool VerdictAccepted(LoginVerdict verdict) {
    if (verdict >= kPhoneAccepted) return true;
    if (verdict == kPhoneRefused) return false;
    return verdict % static_cast<int32_t>(kVerdictPerChannel) >= kCodeAccepted;
}

const char* VerdictText(LoginVerdict verdict) {
    if (VerdictAccepted(verdict)) return "accepted";
    if (verdict == kPhoneRefused) return "refused";
    return verdict % static_cast<int32_t>(kVerdictPerChannel) == kCodeWrongPassword
               ? "wrong password"
               : "unknown user";
}
