// The demo voice clips are the first thing a site hears: every text of the demo set must be
// read with Mandarin phonemes. espeak-ng marks a stretch it reads with another language's
// rules by a switch such as "(en)" in its phoneme output.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace std::chrono_literals;
using vztest::Child;

namespace {
std::string Output(const std::vector<std::string>& argv)
{
    Child c(argv);
    EXPECT_EQ(c.Wait(60s), 0) << argv[0] << ": " << c.Stderr();
    return c.Stdout();
}
}  // namespace

TEST(DemoVoice, EveryClipIsReadAsMandarin)
{
    std::istringstream lines(Output({std::string(VZ_SOURCE_DIR) + "/scripts/make-demo-voice", "--texts"}));
    std::string voice;
    ASSERT_TRUE(std::getline(lines, voice));
    ASSERT_FALSE(voice.empty());
    int texts = 0;
    for (std::string text; std::getline(lines, text);) {
        ++texts;
        const std::string phonemes = Output({"/usr/bin/env", "espeak-ng", "-q", "-x", "-v", voice, text});
        EXPECT_FALSE(phonemes.empty()) << text;
        EXPECT_EQ(phonemes.find("(en)"), std::string::npos) << text << " -> " << phonemes;
    }
    EXPECT_GT(texts, 0);
}
