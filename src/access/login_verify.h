// Login verification: MobileVerify checks a name and password against the
// registry's super user and the host's user file and packs the outcome into
// a LoginVerdict. verifyLock covers the user-file check with its channel-
// count refresh; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"

// Serialises the user-file check; made by InitMobileDll and deleted by
// DestroyMobileDll, each with no other library thread running. Taken alone.
// Before it is made, and once DestroyMobileDll has retired it, MobileVerify
// checks without it.
extern platform::Lock verifyLock;
void MakeVerifyLock();
void RetireVerifyLock();
void DeleteVerifyLock();

// The tag a phone puts in front of the user name.
constexpr std::string_view PhoneLoginPrefix = "_PhoneLogin_Prefix_201111181758_";

// Ordinary form: 100 x channel count + code (0 unknown user, 1 wrong
// password, 2 + right bits accepted). Phone form: kPhoneAccepted + the phone
// channel count, or kPhoneRefused.
using LoginVerdict = int32_t;
constexpr LoginVerdict kPhoneAccepted = 201000;
constexpr LoginVerdict kPhoneRefused = 101000;
constexpr uint32_t kVerdictPerChannel = 100;
constexpr int32_t kCodeUnknownUser = 0;
constexpr int32_t kCodeWrongPassword = 1;
constexpr int32_t kCodeAccepted = 2;
constexpr int32_t kCodeAllRights = 58;  // accepted with the three right bits 8, 16, 32

// The outcome of a verdict in words, for the log: "accepted", "unknown
// user", "wrong password" or, in the phone form, "refused".
const char* VerdictText(LoginVerdict verdict);
bool VerdictAccepted(LoginVerdict verdict);
