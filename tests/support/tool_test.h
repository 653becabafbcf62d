// What the tests of the tool share: a scratch folder, the tool run with a
// $TMPDIR of its own inside it, and whether limits on address space can be
// tried in this build.
#pragma once

#include "support/fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fx {

// The sanitizers reserve terabytes of address space for their shadow
// memory and keep freed memory for a while, so a build with one cannot run
// under an address-space limit or with a preloaded allocator at all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

} // namespace fx

class ToolTest : public ::testing::Test {
  protected:
    fx::TempDir tmp;
    // The folder the tool keeps its temporary files in ($TMPDIR).
    std::string spool = tmp.file("spool");
    void SetUp() override { std::filesystem::create_directories(spool); }
    std::string cli() const {
        return "env TMPDIR=" + fx::shq(spool) + " " + fx::shq(MORVANTE_CLI_PATH);
    }
    fx::RunResult morvante(const std::string &args) { return fx::run(cli() + " " + args); }
    std::string q(const std::string &name) { return fx::shq(tmp.file(name)); }
};
