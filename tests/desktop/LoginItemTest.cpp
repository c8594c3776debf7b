/*
 * Runs the login item against a real autostart folder inside a temporary config folder, then reads
 * the file it wrote as outside programs would. Helpers pull the Exec value out of the entry, undo
 * the entry's escaping and let the shell split the result into words, which are compared with the
 * expected command. Further tests edit the entry, block its folder or change the environment to
 * check status, errors and the config folder. They need a shell with env-style commands and
 * desktop-file-validate on the path.
 */
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include "amberglade/desktop/LoginItem.h"
#include "amberglade/desktop/UserFiles.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace amberglade {

using namespace amberglade::desktop;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;

namespace {

std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

struct CommandResult {
    int status = -1;
    std::string output;
};

// Collects standard output and the exit code. The status stays -1 when the pipe can't be opened
// and is also -1 when the command didn't exit normally, so a status of 0 means a real, successful
// exit.
CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, count);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Nothing is special inside single quotes except the quote itself, so each one closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Takes the first line that starts with Exec=, whatever group it stands in, and drops those five
// characters. Without such a line the result is empty.
std::string execValue(const std::string& entry) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    }
    return {};
}

// The string-value layer of freedesktop.org's desktop entry rules, then their %% for a literal percent.
std::string unescapedExec(const std::string& value) {
    std::string text;
    // Both layers are undone in one pass, and a consumed character isn't looked at again. Two
    // backslashes followed by s therefore give one backslash and an s, not a backslash and a
    // space. A lone % or a backslash at the very end is copied as it is.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            text += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            text += value[++i];
        } else {
            text += value[i];
        }
    }
    return text;
}

// What a launcher runs for the Exec line, word by word, read back by the shell, whose double-quote
// rules the desktop entry quoting is a subset of.
std::vector<std::string> wordsOf(const std::string& exec) {
    // The shell does the unquoting while setting its positional parameters, and printf then ends
    // each one with a NUL. A path can't contain that byte, so words with spaces stay whole, where
    // splitting on blanks or newlines would cut them up.
    const auto listed = run("set -- " + unescapedExec(exec) + "; printf '%s\\0' \"$@\"");
    std::vector<std::string> words;
    for (std::size_t start = 0; start < listed.output.size();) {
        // The length is end - start, so the NUL is left out, and the next word starts just after
        // it. Two NULs in a row give an empty word.
        const auto end = listed.output.find('\0', start);
        words.push_back(listed.output.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

class LoginItemTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order. The folder has to come first because the
    // variable and the entry path below are built from its path, and it is also destroyed last.
    TemporaryFolder home{"amberglade-login"};
    ScopedEnvironment configVariable{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    std::filesystem::path entry = home.path() / "config" / "autostart" / "amberglade-host.desktop";
};

class AwkwardProgramPathTest : public LoginItemTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(AwkwardProgramPathTest, EntryValidatesAndStartsExactlyThatProgram) {
    const std::filesystem::path program = GetParam();
    auto item = makeAutostartLoginItem(program);
    ASSERT_EQ(item->status(), LoginItem::Status::notRegistered);

    item->setEnabled(true);

    ASSERT_TRUE(std::filesystem::is_regular_file(entry));
    // Standard error is merged into the output, so the empty-output check below also catches
    // remarks the validator prints while still exiting with 0.
    const auto validation = run("desktop-file-validate " + shellQuoted(entry.string()) + " 2>&1");
    EXPECT_EQ(validation.status, 0) << validation.output;
    EXPECT_EQ(validation.output, "");
    const std::string text = contentsOf(entry);
    // The program has to come back as one word. If quoting failed for the path with blanks,
    // "/opt/Amberglade" and "Host/bin/amberglade" would show up as separate words and the vectors
    // would differ.
    EXPECT_EQ(wordsOf(execValue(text)),
              (std::vector<std::string>{"env", "AMBERGLADE_LAUNCHED_AT_LOGIN=1", program.string()}))
        << text;
    EXPECT_EQ(item->status(), LoginItem::Status::enabled);

    item->setEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(item->status(), LoginItem::Status::notRegistered);
}

INSTANTIATE_TEST_SUITE_P(Paths, AwkwardProgramPathTest,
                         ::testing::Values("/usr/bin/amberglade-host", "/opt/Amberglade Host/bin/amberglade host",
                                           "/opt/say \"hi\"/host", "/opt/$HOME/${PATH}/host",
                                           "/opt/back\\slash\\\\/host", "/opt/100%/%f %u/host",
                                           "/opt/`id`/it's;&|<>*?#~()/host", "/opt/\xc3\xa4mberglade/h\xc3\xb6st"));

TEST_F(LoginItemTest, StatusReadsWhatTheSessionSettingsWrote) {
    struct Case {
        std::string appended;
        LoginItem::Status expected;
    };
    // Each text is appended after what enabling wrote. In the last case the new group header comes
    // first, so its Hidden key belongs to that group and must not switch the entry off.
    const Case cases[] = {
        {"", LoginItem::Status::enabled},
        {"Hidden=true\n", LoginItem::Status::notRegistered},
        {"Hidden=false\n", LoginItem::Status::enabled},
        {"X-GNOME-Autostart-enabled=false\n", LoginItem::Status::notRegistered},
        {"[Desktop Action other]\nHidden=true\n", LoginItem::Status::enabled},
    };
    auto item = makeAutostartLoginItem("/usr/bin/amberglade-host");
    for (const auto& testCase : cases) {
        // Enabling again has to replace the previous case's text. Otherwise Hidden=true from the
        // second case would still be in the file when the third expects enabled.
        item->setEnabled(true);
        std::ofstream(entry, std::ios::app) << testCase.appended;
        EXPECT_EQ(item->status(), testCase.expected) << testCase.appended;
    }
}

TEST_F(LoginItemTest, AnEntryForAnotherProgramIsNotOurs) {
    // The file outlives this temporary item, so the second item finds an entry at its own path
    // that starts a different program. Enabling must then take that entry over.
    makeAutostartLoginItem("/opt/old/amberglade-host")->setEnabled(true);
    auto item = makeAutostartLoginItem("/usr/bin/amberglade-host");
    EXPECT_EQ(item->status(), LoginItem::Status::notRegistered);
    item->setEnabled(true);
    EXPECT_EQ(item->status(), LoginItem::Status::enabled);
}

TEST_F(LoginItemTest, RemovingAMissingEntryIsNoError) {
    auto item = makeAutostartLoginItem("/usr/bin/amberglade-host");
    EXPECT_NO_THROW(item->setEnabled(false));
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(LoginItemTest, AnUnwritableFolderThrowsTheSystemsDescription) {
    std::filesystem::create_directories(entry.parent_path().parent_path());
    // A regular file takes the name of the autostart folder, so nothing can be created beneath it
    // and the system reports ENOTDIR. Unlike removed write permission, this also stops a test run
    // as root.
    std::ofstream(entry.parent_path()) << "a file where the autostart folder belongs\n";
    auto item = makeAutostartLoginItem("/usr/bin/amberglade-host");
    try {
        item->setEnabled(true);
        // FAIL returns from the test, so the status check after the catch block runs only if the
        // error was thrown.
        FAIL() << "no error";
    } catch (const LoginItemError& error) {
        EXPECT_EQ(error.description, std::strerror(ENOTDIR));
    }
    EXPECT_EQ(item->status(), LoginItem::Status::notRegistered);
}

TEST_F(LoginItemTest, AProgramThatCannotBeNamedInAnEntryIsRefused) {
    // Two relative paths, one with a line break that would split the Exec line, and one whose
    // bytes aren't valid UTF-8. The check after the throw makes sure that no partial entry is left
    // behind.
    for (const char* program : {"amberglade-host", "bin/amberglade-host", "/opt/new\nline", "/opt/\xff\xfe"}) {
        auto item = makeAutostartLoginItem(program);
        EXPECT_THROW(item->setEnabled(true), LoginItemError) << program;
        EXPECT_FALSE(std::filesystem::exists(entry));
    }
}

TEST_F(LoginItemTest, TheConfigFolderFallsBackToTheHomeFolder) {
    ScopedEnvironment homeVariable("HOME", home.path().string());
    const std::optional<std::string> unusable[] = {std::nullopt, "", "relative/config"};
    for (const auto& value : unusable) {
        ScopedEnvironment config("XDG_CONFIG_HOME", value);
        EXPECT_EQ(configHome(), home.path() / ".config");
    }
    // The loop's variable is out of scope here, so an unusable value is set once more to show that
    // enabling uses the same fallback as configHome.
    ScopedEnvironment relative("XDG_CONFIG_HOME", "relative/config");
    makeAutostartLoginItem("/usr/bin/amberglade-host")->setEnabled(true);
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".config" / "autostart" / "amberglade-host.desktop"));
}

TEST(LaunchedAtLoginTest, ReadsTheMarkerAndRemovesIt) {
    struct Case {
        std::optional<std::string> value;
        bool expected;
    };
    // Just the exact text "1" counts as the marker; nullopt stands for an unset variable, as the
    // failure text shows.
    const Case cases[] = {{"1", true}, {"0", false}, {"", false}, {"yes", false}, {std::nullopt, false}};
    for (const auto& testCase : cases) {
        ScopedEnvironment marker("AMBERGLADE_LAUNCHED_AT_LOGIN", testCase.value);
        EXPECT_EQ(wasLaunchedAsLoginItem(), testCase.expected) << testCase.value.value_or("(unset)");
        // Reading must also remove the variable, whatever its value, so that programs started
        // later don't inherit it. A second call therefore returns false even after "1".
        EXPECT_EQ(std::getenv("AMBERGLADE_LAUNCHED_AT_LOGIN"), nullptr);
        EXPECT_FALSE(wasLaunchedAsLoginItem());
    }
}

}  // namespace
}  // namespace amberglade
