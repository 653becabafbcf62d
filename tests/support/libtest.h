// A test base that isolates the library's process-wide pieces: it records
// every message box and trace line, answers questions as the test says, and
// checks at the end that no allocation outlived the test.
#pragma once

#include "platform/memory.h"
#include "support/fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct RecordedBox {
    uint16_t hwnd;
    std::string text;
    std::string caption;
    uint32_t style;
};

class LibraryTest : public ::testing::Test {
  public:
    void SetUp() override;
    void TearDown() override;

    // The answer every Yes/No box gets (OK boxes always get OK).
    int32_t answer = 6; // Yes
    std::vector<RecordedBox> boxes;
    std::vector<std::string> trace; // each text given to the debug output
    fx::TempDir tmp;

  private:
    int64_t heldAtStart_ = 0;
};

struct tWAVEIOCB;

// A test that opens WAVE files built in code as a block of its own.
class WaveFileTest : public LibraryTest {
  public:
    void TearDown() override;
    // Closes the block of an earlier open and opens the bytes as a file.
    int32_t open(const fx::Bytes &file);
    tWAVEIOCB *wio = nullptr;
};
