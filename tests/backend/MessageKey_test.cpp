// The installation key file "message.key": its forms, its errors (which never show key
// material) and the start-up lines.

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "BackendTestSupport.h"
#include "TestSupport.h"
#include "backend/MessageKey.h"
#include "backend/MessageKeyHolder.h"

using bktest::LogCapture;
using bktest::Unhex;
using vztest::TempDir;
using vztest::WriteFile;

namespace {

// Checks how key file text becomes a key and IV pair, first by parsing strings, then by loading
// from disk, then through the holder that keeps the current pair and logs what went wrong. The
// table tests feed the parser one text per row. The disk tests write message.key into a temporary
// folder, load it and look at both the result and the captured log. The last test installs pairs
// directly while other threads read them.
const char kHexKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kHexIv[] = "000102030405060708090A0B0C0D0E0F";

}  // namespace

TEST(MessageKeyFile, AcceptedForms)
{
    struct Case {
        const char* what;
        std::string text;
        std::string key;
        std::string iv;
    };
    const std::string hexKey = Unhex(kHexKey), hexIv = Unhex(kHexIv);
    // The length of a value picks its form: 32 hex digits are decoded to 16 bytes, while 16
    // characters are taken as they stand. So 00112233445566ff must come back as those 16
    // characters, not as 8 decoded bytes.
    const Case cases[] = {
        {"hex", std::string("key=") + kHexKey + "\niv=" + kHexIv + "\n", hexKey, hexIv},
        {"CR LF, blanks, no final line feed", std::string("  key = ") + kHexKey + " \r\n\tiv=\t" + kHexIv, hexKey, hexIv},
        {"plain characters", "key=0123456789abcdef\niv=ABCDEFGHIJKLMNOP\n", "0123456789abcdef", "ABCDEFGHIJKLMNOP"},
        {"iv first, comment and empty lines", std::string("# demo\n\niv=") + kHexIv + "\nkey=" + kHexKey + "\n",
         hexKey, hexIv},
        {"16 characters that look like hex stay characters", "key=00112233445566ff\niv=ffeeddccbbaa9988\n",
         "00112233445566ff", "ffeeddccbbaa9988"},
    };
    for (const auto& c : cases) {
        MessageKey k;
        std::string error;
        ASSERT_TRUE(ParseMessageKey(c.text, k, error)) << c.what << ": " << error;
        EXPECT_TRUE(k.valid) << c.what;
        EXPECT_EQ(k.key, c.key) << c.what;
        EXPECT_EQ(k.iv, c.iv) << c.what;
    }
}

TEST(MessageKeyFile, RejectedFormsNameTheFaultButNeverTheKey)
{
    // Exactly 32 digits, so that dropping one gives the 31-digit row; secretChars is likewise
    // exactly 16 characters, one away from the 15 and 17 rows.
    const std::string secretHex = "5ec2e75ec2e75ec2e75ec2e75ec2e7aa";
    const std::string secretChars = "Secret16Chars!!!";
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"no iv", "key=" + secretHex + "\n"},
        {"no key", "iv=" + secretHex + "\n"},
        {"31 hex digits", "key=" + secretHex.substr(1) + "\niv=" + secretHex + "\n"},
        {"32 characters, not hex", "key=" + secretHex.substr(0, 31) + "g\niv=" + secretHex + "\n"},
        {"15 characters", "key=" + secretChars.substr(1) + "\niv=" + secretChars + "\n"},
        {"17 characters", "key=" + secretChars + "x\niv=" + secretChars + "\n"},
        {"given twice", "key=" + secretHex + "\nkey=" + secretHex + "\niv=" + secretHex + "\n"},
        {"unknown name", "key=" + secretHex + "\niv=" + secretHex + "\nsalt=" + secretHex + "\n"},
        {"no equals sign", secretHex + "\n"},
        {"upper-case name", "KEY=" + secretHex + "\niv=" + secretHex + "\n"},
        {"too large", "key=" + secretHex + "\niv=" + secretHex + "\n#" + std::string(5000, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        MessageKey k;
        // Set beforehand so that the check below proves a failed parse clears the flag, rather
        // than finding the default.
        k.valid = true;
        std::string error;
        EXPECT_FALSE(ParseMessageKey(c.text, k, error)) << c.what;
        EXPECT_FALSE(k.valid) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        // Eight digits are enough to catch a partly quoted value. The six-digit pattern repeats,
        // so even the value without its first digit still contains them.
        EXPECT_EQ(error.find(secretHex.substr(0, 8)), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find("Secret"), std::string::npos) << c.what << ": " << error;
    }
}

TEST(MessageKeyFile, LoadFromDisk)
{
    TempDir dir;
    MessageKey k;
    std::string error;
    EXPECT_FALSE(LoadMessageKey(dir / "message.key", k, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    // The same k and error go through both failures and then the successful load, which must not
    // be disturbed by what they left.
    EXPECT_FALSE(LoadMessageKey(dir.path(), k, error));  // a folder

    WriteFile(dir / "message.key", std::string("key=") + kHexKey + "\niv=" + kHexIv + "\n");
    ASSERT_TRUE(LoadMessageKey(dir / "message.key", k, error)) << error;
    EXPECT_EQ(k.key, Unhex(kHexKey));
}

TEST(MessageKeyFile, StartUpLinesAndInstalledKey)
{
    // One holder goes through all the steps, while each step has its own LogCapture and so counts
    // just the lines of its own load.
    MessageKeyHolder holder;
    TempDir dir;
    const std::string path = dir / "message.key";
    {
        LogCapture log;
        holder.LoadInstallationKey(dir.path());
        EXPECT_FALSE(holder.Current().valid);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u) << log.All();
        // rfind with position 0 can match only at the start, so this is a prefix test and the rest
        // of the line stays free.
        EXPECT_EQ(lines[0].rfind("LoadInstallationKey|error|[LoadInstallationKey] no message key: " + path, 0), 0u)
            << lines[0];
    }
    {
        WriteFile(path, std::string("key=") + kHexKey + "\niv=zz\n");
        LogCapture log;
        holder.LoadInstallationKey(dir.path());
        EXPECT_FALSE(holder.Current().valid);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_NE(log.Lines()[0].find("line 2"), std::string::npos) << log.Lines()[0];
        EXPECT_EQ(log.All().find(kHexKey), std::string::npos);
    }
    WriteFile(path, std::string("key=") + kHexKey + "\niv=" + kHexIv + "\n");
    {
        ::chmod(path.c_str(), 0600);
        LogCapture log;
        holder.LoadInstallationKey(dir.path());
        EXPECT_TRUE(holder.Current().valid);
        EXPECT_EQ(holder.Current().key, Unhex(kHexKey));
        EXPECT_TRUE(log.Lines().empty()) << log.All();
    }
    // Each mode adds a single read bit to 0600, for the group or for others, and either one alone
    // must bring the warning. The key is installed all the same.
    for (mode_t mode : {0640, 0604}) {
        ::chmod(path.c_str(), mode);
        LogCapture log;
        holder.LoadInstallationKey(dir.path());
        EXPECT_TRUE(holder.Current().valid);
        // A failure prints the mode in decimal: 416 for 0640, 388 for 0604.
        ASSERT_EQ(log.Lines().size(), 1u) << mode;
        EXPECT_EQ(log.Lines()[0], "LoadInstallationKey|error|[LoadInstallationKey] warning: " + path +
                                      " is readable by group or others");
    }
}

// A reader holds the key it took while a reload installs another: the key it holds stays as
// it was, and readers on other threads see one whole pair or the other, never a mix.
TEST(MessageKeyHolder, ReadersKeepTheirKeyAcrossInstalls)
{
    MessageKeyHolder holder;
    EXPECT_FALSE(holder.Current().valid);
    MessageKey a, b;
    std::string error;
    ASSERT_TRUE(ParseMessageKey(std::string("key=") + kHexKey + "\niv=" + kHexIv + "\n", a, error)) << error;
    // Both halves differ from those of a, so a key from one pair beside an iv from the other
    // matches neither.
    ASSERT_TRUE(ParseMessageKey("key=0123456789abcdef\niv=fedcba9876543210\n", b, error)) << error;
    holder.Install(a);
    // Must stay a reference: a copy would pass the checks below even if Install overwrote or freed
    // the old key.
    const MessageKey& taken = holder.Current();
    holder.Install(b);
    EXPECT_EQ(taken.key, a.key);
    EXPECT_EQ(taken.iv, a.iv);
    EXPECT_EQ(holder.Current().key, b.key);

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        // The threads use this function's locals by reference, so they must be joined before it
        // returns. A fatal assertion between here and the join would return early and destroy
        // joinable threads, which ends the process.
        readers.emplace_back([&] {
            while (!stop.load()) {
                const MessageKey& k = holder.Current();
                const bool whole = (k.key == a.key && k.iv == a.iv) || (k.key == b.key && k.iv == b.iv);
                if (!whole || !k.valid)
                    ++mixed;
            }
        });
    }
    // Even steps install b and odd ones a, so from the second step on every install changes the
    // pair under the readers.
    for (int i = 0; i < 2000; ++i)
        holder.Install(i % 2 ? a : b);
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(mixed.load(), 0);
}
