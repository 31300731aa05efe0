// The window program's own part of --check: a font with Chinese glyphs, asked of Qt's font
// database without a display. The real programs run on a program folder with nothing else
// wrong, with the machine's fonts and with fontconfig pointed at font sets of the test's own
// that hold no Chinese font.
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;
using vztest::WriteFile;

namespace {

// A program folder that --check finds nothing wrong with: the backend's address and the
// device SDL's dummy driver lists, the message key for its owner only, and a clip for every
// code a call needs (no catalogue: the codes name voice/<code>.wav; no roles).
struct Site {
    TempDir home;
    Site()
    {
        WriteFile(home / "Vudazuruzorav.ini", "[param]\nbgip=127.0.0.1\nscname=System audio output device\n");
        WriteFile(home / "message.key", vztest::kTestKeyFile);
        ::chmod((home / "message.key").c_str(), 0600);
        ::mkdir((home / "voice").c_str(), 0755);
        std::vector<std::string> codes{"MachineNum", "xiaji"};
        for (int d = 0; d <= 9; ++d)
            codes.push_back(std::to_string(d));
        for (const std::string& code : codes)
            WriteFile(home / ("voice/" + code + ".wav"), vztest::MakeWav(1000, 40));
    }
};

// A fontconfig configuration of the test's own: only the given font folders (those that
// exist), its cache in the test's folder.
std::string FontSet(const TempDir& dir, const std::vector<std::string>& folders)
{
    std::string conf = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
    for (const std::string& folder : folders)
        if (vztest::FileExists(folder))
            conf += "  <dir>" + folder + "</dir>\n";
    conf += "  <cachedir>" + dir / "fontconfig-cache" + "</cachedir>\n</fontconfig>\n";
    const std::string path = dir / "fonts.conf";
    WriteFile(path, conf);
    return path;
}

// The families fontconfig finds for Chinese with the machine's configuration.
std::vector<std::string> ChineseFamilies()
{
    Child list({"/usr/bin/fc-list", ":lang=zh", "family"});
    list.Wait(30s);
    std::vector<std::string> families;
    std::stringstream lines(list.Stdout());
    std::string line;
    while (std::getline(lines, line)) {
        std::stringstream names(line);
        std::string name;
        while (std::getline(names, name, ','))
            families.push_back(name);
    }
    return families;
}

struct FontCase {
    const char* what;
    const char* program;
    std::vector<std::string> fontFolders;  // the font set's folders (those that exist)
    bool machineFonts;                     // instead: the machine's own configuration
    int exit;
    bool finding;  // the "fonts" finding
    bool note;     // "Chinese font <family>" in the summary
};

TEST(UiFontCheck, WindowProgramsCheckFindsTheChineseFontOrSaysWhichPackageBringsOne)
{
    const std::vector<FontCase> cases = {
        {"the machine's fonts", "VuDazurUzorav", {}, true, 0, false, true},
        {"Latin fonts only", "VuDazurUzorav", {"/usr/share/fonts/truetype/dejavu"}, false, 1, true, false},
        {"no font at all", "VuDazurUzorav", {}, false, 1, true, false},
        {"Latin fonts only, the service program: it draws nothing", "vudazuruzoravd",
         {"/usr/share/fonts/truetype/dejavu"}, false, 0, false, false},
    };
    const std::vector<std::string> chinese = ChineseFamilies();
    for (const FontCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.machineFonts && chinese.empty()) {
            ADD_FAILURE() << "this machine has no Chinese font (fonts-wqy-microhei is installed by scripts/setup)";
            continue;
        }
        Site site;
        TempDir fonts;
        // No display: the test must not need one.
        std::vector<std::string> env{"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "SDL_AUDIODRIVER=dummy"};
        if (!c.machineFonts)
            env.push_back("FONTCONFIG_FILE=" + FontSet(fonts, c.fontFolders));
        Child check({BuildPath(c.program), "--check", "--home", site.home.path()}, env);
        const int exit = check.Wait(60s);
        const std::string out = check.Stdout();
        std::vector<std::string> lines;
        std::stringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        ASSERT_FALSE(lines.empty()) << check.Stderr();
        const std::string summary = lines.back();
        lines.pop_back();
        const std::string all = "exit " + std::to_string(exit) + "\n" + out + check.Stderr();

        EXPECT_EQ(exit, c.exit) << all;
        if (c.finding) {
            ASSERT_EQ(lines.size(), 1u) << "the font is the only thing wrong\n" << all;
            EXPECT_EQ(lines[0].rfind("fonts: ", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find("Chinese"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(" \xE2\x80\x94 "), std::string::npos) << "no hint: " << lines[0];
            EXPECT_NE(lines[0].find("fonts-wqy-microhei"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("fonts-noto-cjk"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << all;
        }
        const size_t note = summary.find("Chinese font ");
        EXPECT_EQ(note != std::string::npos, c.note) << summary;
        if (c.note && note != std::string::npos) {
            // The family is one that fontconfig names for Chinese.
            const std::string rest = summary.substr(note + 13);
            bool known = false;
            for (const std::string& family : chinese)
                known = known || rest.rfind(family + ";", 0) == 0 || rest.rfind(family + ")", 0) == 0;
            EXPECT_TRUE(known) << summary;
        }
    }
}

}  // namespace
