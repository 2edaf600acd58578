#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/linux_process_info.h"

using namespace orvo::linuxbackend;

namespace {

// Points XDG_DATA_HOME / XDG_DATA_DIRS / LANG at a scratch tree for one test.
class ScratchData {
public:
    ScratchData() {
        char tmpl[] = "/tmp/orvo-xdg-XXXXXX";
        root_ = mkdtemp(tmpl);
        save("XDG_DATA_HOME");
        save("XDG_DATA_DIRS");
        save("LANG");
        save("LC_ALL");
        save("LC_MESSAGES");
        setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
    }
    ~ScratchData() {
        for (auto& [k, v] : saved_)
            v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
        std::filesystem::remove_all(root_);
    }
    void entry(const std::string& where, const std::string& file, const std::string& text) {
        std::filesystem::create_directories(root_ / where / "applications");
        std::ofstream(root_ / where / "applications" / file) << text;
    }
    std::filesystem::path root_;

private:
    void save(const char* k) {
        const char* v = getenv(k);
        saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(DesktopEntries, NamesByLocaleFromTheFirstFolderThatHasThem) {
    ScratchData data;
    data.entry("system", "org.example.Recorder.desktop",
               "# comment\n[Desktop Entry]\nType=Application\nName[de]=Aufnahme\nName=Recorder\n"
               "[Desktop Action New]\nName=New Recording\n");
    data.entry("home", "org.example.Other.desktop", "[Desktop Action X]\nName=Not this\n[Desktop Entry]\nName = Other \n");
    data.entry("system", "org.example.Other.desktop", "[Desktop Entry]\nName=System Other\n");
    data.entry("system", "secret.desktop", "[Desktop Entry]\nName=Secret\n");

    setenv("LANG", "C.UTF-8", 1);
    EXPECT_EQ(desktopEntryName("org.example.Recorder"), "Recorder");
    EXPECT_EQ(desktopEntryName("org.example.Other"), "Other");  // the user's own entry first
    EXPECT_EQ(desktopEntryName("org.example.Missing"), std::nullopt);
    setenv("LANG", "de_AT.UTF-8", 1);
    EXPECT_EQ(desktopEntryName("org.example.Recorder"), "Aufnahme");

    // The ID comes from other programs: nothing but a plain file name is looked up.
    std::filesystem::create_directories(data.root_ / "home" / "applications");
    EXPECT_EQ(desktopEntryName("../../system/applications/secret"), std::nullopt);
    for (const char* id : {"", ".hidden", "a/b", "a b", "x\n"}) EXPECT_FALSE(isPlainDesktopId(id)) << id;
    for (const char* id : {"org.gnome.Recorder", "firefox-esr", "a_b.C-9"}) EXPECT_TRUE(isPlainDesktopId(id)) << id;
}

TEST(ProcessInfo, ExecutableOfThisProcessAndNoneForNobody) {
    EXPECT_EQ(executablePath(getpid()), std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(executablePath(0), std::nullopt);
    EXPECT_EQ(flatpakAppId(getpid()), std::nullopt);
}
