// Start-up and shut-down of the library: InitMobileDll, DestroyMobileDll and
// StopServer. Called from the host's threads only.
#pragma once

#include <cstdint>

// Clears serverRunning, then the relay worker slots with relayWorkerCount.
// Closes nothing and waits for nothing.
void StopServer();

// The longest pause DestroyMobileDll gives the library's threads to leave on
// their own, and how often it looks whether they have.
constexpr uint32_t kStopPauseMs = 1000;
constexpr uint32_t kPauseStepMs = 2;

// How long DestroyMobileDll waits, past its pause, for the library's
// threads to leave its code before it frees what they may still use. A
// thread sees the stop between two socket calls, the longest of which is a
// session's send or receive at its 5 s time-out: twice that lets a loaded
// machine drain, and the host still gets its last call back in bounded time.
constexpr uint32_t kThreadDrainMs = 10000;
