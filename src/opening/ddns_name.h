// The recorder's dynamic-DNS name for a LoginReply, from the registry label
// "Software\DNSClient\" Host and the DDNS domain setting. Read afresh at
// every call; no state, no locks.
#pragma once

#include <cstdint>

#include "opening/phone_protocol.h"

// A label stored in fewer bytes than this (its zero included) is a host
// name within the DDNS domain; a longer one is a full host name.
constexpr uint32_t kDdnsFullNameSize = 22;

// Clears host and fills it by the rule; returns ddnsValid, 1 when host holds
// a name, else 0 with host all zero.
uint32_t LookUpDdnsName(char (&host)[kDdnsHostSize]);
