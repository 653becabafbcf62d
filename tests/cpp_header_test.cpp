// The C++ layer over the C interface: the RAII reader and writer give the
// C calls' bytes and samples, and a failure comes as an exception carrying
// the error number, its name and the reason.
#include "morvante.hpp"

#include "support/fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

namespace {

std::vector<int16_t> tone(size_t frames) {
    std::vector<int16_t> s(frames * 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(9000 * std::sin(double(i) * 0.013) + (i % 2 ? 300 : -300));
    return s;
}

TEST(CppHeader, WriterAndReaderRoundTrip) {
    const std::vector<int16_t> s = tone(20000);
    morvante::Writer w(morvante::writeFormat(22050, 2, MORVANTE_ENCODING_PCM16));
    w.setInfo("INAM", "A title");
    w.write(std::span<const int16_t>(s));
    const std::vector<uint8_t> file = w.close();

    // The same bytes the C calls give.
    MorvanteWriteFormat f = morvante::writeFormat(22050, 2, MORVANTE_ENCODING_PCM16);
    MorvanteWriter *c = nullptr;
    ASSERT_EQ(MorvanteWriterOpenMemory(&f, &c), MORVANTE_ERR_NONE);
    MorvanteWriterSetInfo(c, "INAM", "A title");
    MorvanteWriterWrite(c, s.data(), uint32_t(s.size() / 2));
    void *p = nullptr;
    uint64_t cb = 0;
    ASSERT_EQ(MorvanteWriterClose(c, &p, &cb), MORVANTE_ERR_NONE);
    EXPECT_TRUE(std::vector<uint8_t>(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + cb) ==
                file);
    MorvanteFree(p);

    morvante::Reader r(file.data(), file.size());
    EXPECT_EQ(r.channels(), 2u);
    EXPECT_EQ(r.rate(), 22050u);
    EXPECT_EQ(r.frames(), 20000u);
    EXPECT_EQ(r.readAll(), s);
    r.seek(19990);
    std::vector<int16_t> last(40);
    EXPECT_EQ(r.read(std::span<int16_t>(last)), 10u);
    EXPECT_TRUE(std::equal(last.begin(), last.begin() + 20, s.end() - 20));
}

TEST(CppHeader, FailuresAreExceptionsWithNumberNameAndReason) {
    fx::TempDir tmp;
    try {
        morvante::Reader r(tmp.file("missing.wav"));
        FAIL() << "no exception";
    } catch (const morvante::Error &e) {
        EXPECT_EQ(e.number(), MORVANTE_ERR_NOTWAVE);
        EXPECT_STREQ(e.name(), MorvanteGetErrorName(MORVANTE_ERR_NOTWAVE));
        EXPECT_EQ(e.reason(), "No such file or directory");
        EXPECT_NE(std::string(e.what()).find("missing.wav"), std::string::npos) << e.what();
    }
    EXPECT_THROW(morvante::Writer(morvante::writeFormat(0, 2)), morvante::Error);
    // A writer given up leaves nothing where it was to go.
    {
        morvante::Writer w(tmp.file("never.wav"), morvante::writeFormat(8000, 1));
        const int16_t frame[1] = {5};
        w.write(frame, 1);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.file("never.wav")));
}

} // namespace
