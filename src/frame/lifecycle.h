// Start-up and shut-down of the library: InitMobileDll, DestroyMobileDll and
// StopServer. Called from the host's threads only.
#pragma once

#include <cstdint>

// Clears the relay worker slots, serverRunning and relayWorkerCount, in that
// order. Closes nothing and waits for nothing.
void StopServer();

// Starts the listener thread. Until the listener arrives it starts nothing.
void StartListener();

// How long DestroyMobileDll waits, past its 1000 ms pause, for the library's
// threads to leave its code before it frees what they may still use.
constexpr uint32_t kThreadDrainMs = 10000;
