// Shared test fixtures: each test process works in a temporary directory of
// its own, and a started library is taken down again after the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mobilestream.h"

// Runs the test in a fresh temporary current directory, with the POSIX
// backend's registry file inside it, a shared relay block of its own, and a
// host configuration file that gives the listener no port.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes a file below the temporary directory, making its folders.
    void WriteFile(const std::string& relative, const std::string& content);
    std::filesystem::path dir_;

private:
    std::filesystem::path previous_;
};

// The started library's ring count, read under the pool's lock.
int32_t PoolRingCount();

// A channel's quality level, read and set under its attachLock.
int32_t Level(int32_t channel);
void SetLevel(int32_t channel, int32_t level);

// A library started with InitMobileDll for the test and destroyed after it;
// its listener finds no port to bind and has ended when the test begins.
class StartedLibraryTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
};
