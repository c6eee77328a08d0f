/*
 * Tests for FileManager and NameController, run against a fresh temporary directory and checked
 * through what they print and what they leave on disk. Each FileManager test captures standard
 * output and compares whole lines or prefixes, because the operations report success or failure
 * only as console text. The error lines end with system error text, so those checks match only the
 * fixed prefix. Parameterised suites cover the rename, extraction and delete cases, and a threaded
 * test checks that console lines from concurrent calls are never interleaved.
 */
#include "Class/file_manager.h"
#include "platform/archive_writer.h"
#include "support/damaged_archive.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxh::FileManager;
using vxh::NameController;
using vxh::test::CoutCapture;
using vxh::test::read_file;
using vxh::test::TempDir;
using vxh::test::write_file;
using Lines = std::vector<std::string>;

// rfind with a start position of 0 can only match at index 0, so the result is 0 exactly when text
// begins with start.
bool starts_with(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

class FileManagerTest : public ::testing::Test {
protected:
    TempDir tmp;
    // The constructor argument is the wait that delete_folder performs; 10 ms keeps the tests
    // fast, while the printed text still says 3 seconds.
    FileManager fm{10ms};
    // Builds the string path of a name inside the temporary directory, which is the form the
    // FileManager methods take.
    std::string at(const std::string& name) const { return tmp.str(name); }
};

// ---- folder_create / create_folder_in_appdata

TEST_F(FileManagerTest, FolderCreate) {
    const std::string parent = tmp.str();
    {
        CoutCapture out;
        fm.folder_create(parent, "Local");
        EXPECT_EQ(out.lines(), Lines{"✅ Folder 'Local' created successfully in '" + parent + "'."});
        EXPECT_TRUE(fs::is_directory(tmp.path() / "Local"));
    }
    // A regular file with the folder's name must also count as existing, and it must stay a file
    // afterwards.
    write_file(tmp.path() / "Assests", "a file in the way");
    for (const char* existing : {"Local", "Assests"}) {
        CoutCapture out;
        fm.folder_create(parent, existing);
        EXPECT_EQ(out.lines(), Lines{std::string("❌ Folder '") + existing + "' already exists in '" + parent + "'."});
    }
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "Assests"));

    CoutCapture out;
    fm.folder_create(at("missing"), "Local"); // parents are not created
    ASSERT_EQ(out.lines().size(), 1u);
    // Only the prefix is fixed; the system's error message follows "=> ".
    EXPECT_TRUE(starts_with(out.lines()[0], "❌ Failed to create folder 'Local' in '" + at("missing") + "'. => "))
        << out.str();
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST_F(FileManagerTest, CreateFolderInAppdata) {
    // An absent path and an empty path both give the same failure line, and no folder is
    // attempted.
    for (const std::optional<std::string>& nothing : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        CoutCapture out;
        fm.create_folder_in_appdata(nothing);
        EXPECT_EQ(out.str(), "❌ Impossible d'obtenir le chemin du répertoire %APPDATA%.\n");
    }
    const std::string folder = at("LauncherVexhollow");
    {
        CoutCapture out;
        fm.create_folder_in_appdata(folder);
        EXPECT_EQ(out.str(), "✅ Dossier '" + folder + "' créé avec succès.\n");
        EXPECT_TRUE(fs::is_directory(folder));
    }
    // The folder just made now exists, and a path whose parent is missing cannot be made, so both
    // print the failure line with the error appended.
    for (const std::string& bad : {folder, at("missing/child")}) {
        CoutCapture out;
        fm.create_folder_in_appdata(bad);
        ASSERT_EQ(out.lines().size(), 1u);
        EXPECT_TRUE(starts_with(out.lines()[0], "❌ Échec de la création du dossier '" + bad + "'. Erreur: "))
            << out.str();
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

// ---- rename_item

struct RenameCase {
    const char* name;
    std::function<void(const fs::path& root)> prepare; // root/"VXH" is the entry renamed to "GameMain"
    bool succeeds;
};
// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const RenameCase& c, std::ostream* os) {
    *os << c.name;
}

class RenameItem : public FileManagerTest, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(RenameItem, RenamesOnlyWhenTheNewNameIsFree) {
    GetParam().prepare(tmp.path());
    // Records the target's file content before the call so a refused rename can be shown to leave
    // it unchanged.
    const auto before_new =
        fs::exists(tmp.path() / "GameMain/keep.txt") ? read_file(tmp.path() / "GameMain/keep.txt") : "";
    CoutCapture out;
    const std::string old_path = at("VXH");
    const bool renamed = fm.rename_item(old_path, "GameMain");
    EXPECT_EQ(renamed, GetParam().succeeds);
    ASSERT_EQ(out.lines().size(), 1u);
    if (GetParam().succeeds) {
        EXPECT_EQ(out.lines()[0], "✅ '" + old_path + "' has been renamed to '" + at("GameMain") + "'.");
        EXPECT_FALSE(fs::exists(old_path));
        EXPECT_EQ(read_file(tmp.path() / "GameMain/Game.exe"), "exe");
    } else {
        EXPECT_TRUE(starts_with(out.lines()[0], "❌ Error renaming '" + old_path + "': ")) << out.str();
        // Only the existing_folder case plants keep.txt; the other failing cases have nothing in
        // GameMain to compare.
        if (fs::exists(tmp.path() / "GameMain/keep.txt")) {
            EXPECT_EQ(read_file(tmp.path() / "GameMain/keep.txt"), before_new);
        }
    }
}

// std::filesystem::rename on POSIX would replace an empty directory or a regular file, so these
// cases show that rename_item refuses any existing target itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenameItem,
    ::testing::Values(RenameCase{"free_name", [](const fs::path& r) { write_file(r / "VXH/Game.exe", "exe"); }, true},
                      RenameCase{"existing_folder",
                                 [](const fs::path& r) {
                                     write_file(r / "VXH/Game.exe", "exe");
                                     write_file(r / "GameMain/keep.txt", "old");
                                 },
                                 false},
                      RenameCase{"existing_empty_folder",
                                 [](const fs::path& r) {
                                     write_file(r / "VXH/Game.exe", "exe");
                                     fs::create_directory(r / "GameMain");
                                 },
                                 false},
                      RenameCase{"existing_file_over_file",
                                 [](const fs::path& r) {
                                     write_file(r / "VXH", "new");
                                     write_file(r / "GameMain", "old");
                                 },
                                 false},
                      RenameCase{"missing_old_path", [](const fs::path&) {}, false}),
    [](const ::testing::TestParamInfo<RenameCase>& info) { return std::string(info.param.name); });

TEST_F(FileManagerTest, RenameOfARelativePathStaysInTheWorkingDirectory) {
    write_file(tmp.path() / "VXH/Game.exe", "exe");
    vxh::test::ScopedCwd cwd(tmp.path());
    CoutCapture out;
    EXPECT_TRUE(fm.rename_item("VXH", "GameMain"));
    // A relative path is printed as passed, without being made absolute.
    EXPECT_EQ(out.str(), "✅ 'VXH' has been renamed to 'GameMain'.\n");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "GameMain"));
}

// ---- extract_rar

TEST_F(FileManagerTest, ExtractRarExtractsAndPrintsTheDestinationAsPassed) {
    const std::string archive = at("VXH_Patch.7z");
    vxh::write_7z_archive(archive, {{"VXH/Game.exe", "exe"}, {"VXH/data/a.txt", "a"}});
    CoutCapture out;
    // The message prints the destination exactly as given, and the member's folder tree is
    // recreated under it.
    EXPECT_TRUE(fm.extract_rar(archive, at("Vexhollow")));
    EXPECT_EQ(out.str(), "✅ File '" + archive + "' successfully extracted to '" + at("Vexhollow") + "'.\n");
    EXPECT_EQ(read_file(tmp.path() / "Vexhollow/VXH/data/a.txt"), "a");
}

TEST_F(FileManagerTest, ExtractRarResolvesARelativeDestinationOnItsText) {
    vxh::write_7z_archive(at("a.7z"), {{"x.txt", "x"}});
    fs::create_directories(tmp.path() / "real/deep");
    // With alias pointing to real/deep, the operating system would resolve "alias/.." to real, so
    // a file under real/out would mean the path was not treated lexically.
    fs::create_directory_symlink(tmp.path() / "real/deep", tmp.path() / "alias");
    vxh::test::ScopedCwd cwd(tmp.path());
    CoutCapture out;
    // "alias/.." is the working directory itself, not the link target's parent.
    EXPECT_TRUE(fm.extract_rar("a.7z", "alias/../out"));
    EXPECT_EQ(out.str(), "✅ File 'a.7z' successfully extracted to 'alias/../out'.\n");
    EXPECT_EQ(read_file(tmp.path() / "out/x.txt"), "x");
    EXPECT_FALSE(fs::exists(tmp.path() / "real/out"));
}

// A game archive whose data member fails its checksum.
std::string damaged_archive(const std::string& p) {
    // The data member is stored uncompressed, so the flipped byte lands in the raw data and the
    // member fails its CRC rather than the archive failing to open.
    const std::string data(100000, 'd');
    vxh::write_7z_archive(p, {{"VXH/Game.exe", "exe"}, {"VXH/data.bin", data}}, vxh::ArchiveCompression::store);
    return vxh::test::with_flipped_member_byte(read_file(p), data);
}

struct BadArchive {
    const char* name;
    std::function<void(const std::string& archive)> make;
};
void PrintTo(const BadArchive& c, std::ostream* os) {
    *os << c.name;
}

class ExtractRarFailure : public FileManagerTest, public ::testing::WithParamInterface<BadArchive> {};

TEST_P(ExtractRarFailure, PrintsOnlyTheErrorLineAndAnswersFalse) {
    const std::string archive = at("VXH_Patch.7z");
    GetParam().make(archive);
    CoutCapture out;
    // The bool form of extract_rar gives false on every failing case, and prints a single line.
    EXPECT_FALSE(fm.extract_rar(archive, at("Vexhollow")));
    ASSERT_EQ(out.lines().size(), 1u) << out.str();
    EXPECT_TRUE(starts_with(out.lines()[0], "❌ Error extracting .7z file: ")) << out.str();
    // The line must carry some reason after the fixed prefix.
    EXPECT_GT(out.lines()[0].size(), std::string("❌ Error extracting .7z file: ").size());
    // The "../escape.txt" member must not be written beside the destination, even though its
    // sibling member is valid.
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractRarFailure,
    ::testing::Values(BadArchive{"missing_file", [](const std::string&) {}},
                      BadArchive{"not_an_archive", [](const std::string& p) { write_file(p, "<html>502</html>"); }},
                      BadArchive{"member_outside_the_destination",
                                 [](const std::string& p) {
                                     vxh::write_7z_archive(p, {{"VXH/ok.txt", "ok"}, {"../escape.txt", "x"}});
                                 }},
                      BadArchive{"damaged_member", [](const std::string& p) { write_file(p, damaged_archive(p)); }}),
    [](const ::testing::TestParamInfo<BadArchive>& info) { return std::string(info.param.name); });

// How an extraction ends, as the callers that need to know are told: with its state and text.
struct OutcomeCase {
    const char* name;
    // Writes an archive at the given path and returns its bytes, which the test writes back before
    // extracting.
    std::function<std::string(const std::string& archive)> bytes;
    bool stop_requested;
    vxh::ExtractionResult::State state;
    std::string text; // part of the text, and of the console line
};
void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class ExtractRarOutcome : public FileManagerTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ExtractRarOutcome, TellsTheStateAndText) {
    const OutcomeCase& c = GetParam();
    const std::string archive = at("VXH_Patch.7z");
    write_file(archive, c.bytes(archive));
    std::stop_source stop;
    if (c.stop_requested) {
        // The stop is requested before the call, so a good archive still ends in the stopped
        // state.
        stop.request_stop();
    }
    CoutCapture out;
    // The overload taking a stop token returns an ExtractionResult whose state and text the
    // callers read.
    const vxh::ExtractionResult result = fm.extract_rar(archive, at("Vexhollow"), stop.get_token());
    EXPECT_EQ(result.state, c.state);
    EXPECT_NE(result.text.find(c.text), std::string::npos) << result.text;
    ASSERT_EQ(out.lines().size(), 1u) << out.str();
    if (c.state == vxh::ExtractionResult::State::completed) {
        EXPECT_EQ(result.text, "");
        EXPECT_EQ(out.lines()[0], "✅ File '" + archive + "' successfully extracted to '" + at("Vexhollow") + "'.");
    } else {
        // On failure or stop, the console line is the fixed prefix followed by exactly the
        // result's text.
        EXPECT_EQ(out.lines()[0], "❌ Error extracting .7z file: " + result.text);
    }
}

std::string good_archive(const std::string& p) {
    vxh::write_7z_archive(p, {{"VXH/Game.exe", "exe"}});
    return read_file(p);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractRarOutcome,
    ::testing::Values(OutcomeCase{"every_member", &good_archive, false, vxh::ExtractionResult::State::completed, ""},
                      OutcomeCase{"damaged_member", &damaged_archive, false, vxh::ExtractionResult::State::failed,
                                  "VXH/data.bin: 7-Zip bad CRC"},
                      OutcomeCase{"stop_requested", &good_archive, true, vxh::ExtractionResult::State::stopped,
                                  "the extraction was stopped"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// ---- delete_folder / delete_file / clear_folder_contents

TEST_F(FileManagerTest, DeleteFolderWaitsThenDeletesTheTree) {
    write_file(tmp.path() / "Vexhollow/GameMain/VXH/Game.exe", "exe");
    write_file(tmp.path() / "Vexhollow/VXH_Patch.7z", "partial");
    const std::string folder = at("Vexhollow");
    CoutCapture out;
    const auto start = std::chrono::steady_clock::now();
    fm.delete_folder(folder);
    // The wait configured in the constructor is spent before the delete.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    // The braces hold commas, so they are wrapped in parentheses to pass through the macro as one
    // argument.
    EXPECT_EQ(out.lines(), (Lines{"⏱  Wait for 3 seconds", "✅ Folder '" + folder + "' deleted after 3 seconds."}));
    EXPECT_FALSE(fs::exists(folder));
}

struct NotAFolder {
    const char* name;
    std::function<void(const fs::path& root)> prepare; // makes root/"target"
    const char* suffix = "";                           // appended to the path passed
};
void PrintTo(const NotAFolder& c, std::ostream* os) {
    *os << c.name;
}

class DeleteFolderFailure : public FileManagerTest, public ::testing::WithParamInterface<NotAFolder> {};

TEST_P(DeleteFolderFailure, ReportsAfterTheWaitAndKeepsEverything) {
    // outside/keep.txt is what a followed link would destroy; it must survive every case.
    fs::create_directories(tmp.path() / "outside");
    write_file(tmp.path() / "outside/keep.txt", "keep");
    GetParam().prepare(tmp.path());
    CoutCapture out;
    // The "/" suffix makes the path name the link's target directory, and the delete is still
    // refused.
    fm.delete_folder(at("target") + GetParam().suffix);
    const auto lines = out.lines();
    // The wait line comes first even on failure, so every case gives exactly two lines.
    ASSERT_EQ(lines.size(), 2u) << out.str();
    EXPECT_EQ(lines[0], "⏱  Wait for 3 seconds");
    EXPECT_TRUE(starts_with(lines[1], "❌ Error deleting folder: ")) << lines[1];
    EXPECT_EQ(read_file(tmp.path() / "outside/keep.txt"), "keep");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteFolderFailure,
    ::testing::Values(NotAFolder{"missing", [](const fs::path&) {}},
                      NotAFolder{"a_file", [](const fs::path& r) { write_file(r / "target", "file"); }},
                      NotAFolder{"link_to_a_folder",
                                 [](const fs::path& r) { fs::create_directory_symlink(r / "outside", r / "target"); }},
                      NotAFolder{"link_named_with_a_final_separator",
                                 [](const fs::path& r) { fs::create_directory_symlink(r / "outside", r / "target"); },
                                 "/"}),
    [](const ::testing::TestParamInfo<NotAFolder>& info) { return std::string(info.param.name); });

TEST_F(FileManagerTest, DeleteFile) {
    write_file(tmp.path() / "VXH_Patch.7z", "archive");
    fs::create_directory(tmp.path() / "folder");
    {
        CoutCapture out;
        fm.delete_file(at("VXH_Patch.7z"));
        EXPECT_EQ(out.str(), "✅ File '" + at("VXH_Patch.7z") + "' deleted successfully.\n");
        EXPECT_FALSE(fs::exists(tmp.path() / "VXH_Patch.7z"));
    }
    // A folder is refused as well as a missing path, and the folder survives.
    for (const char* bad : {"folder", "missing"}) {
        CoutCapture out;
        fm.delete_file(at(bad));
        ASSERT_EQ(out.lines().size(), 1u);
        EXPECT_TRUE(starts_with(out.lines()[0], "❌ Error deleting file: ")) << out.str();
    }
    EXPECT_TRUE(fs::is_directory(tmp.path() / "folder"));
}

TEST_F(FileManagerTest, ClearFolderContentsKeepsTheFolderAndWhatLinksPointTo) {
    const fs::path folder = tmp.path() / "folder";
    write_file(folder / "a.txt", "a");
    write_file(folder / "sub/deep/b.txt", "b");
    write_file(tmp.path() / "outside/keep.txt", "keep");
    // The links inside the folder must be removed as entries, not followed, so the files they
    // point to remain.
    fs::create_directory_symlink(tmp.path() / "outside", folder / "link_dir");
    fs::create_symlink(tmp.path() / "outside/keep.txt", folder / "link_file");
    {
        CoutCapture out;
        fm.clear_folder_contents(folder.string());
        EXPECT_EQ(out.str(), "✅ Contents of folder '" + folder.string() + "' successfully deleted.\n");
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(read_file(tmp.path() / "outside/keep.txt"), "keep");
    {
        CoutCapture out;
        // Clearing an already empty folder is not an error.
        fm.clear_folder_contents(folder.string()); // empty: only the success line
        EXPECT_EQ(out.str(), "✅ Contents of folder '" + folder.string() + "' successfully deleted.\n");
    }
    CoutCapture out;
    fm.clear_folder_contents(at("missing"));
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_TRUE(starts_with(out.lines()[0], "❌ Error deleting folder contents: ")) << out.str();
}

// Console lines come from several threads at once; each must arrive whole.
TEST_F(FileManagerTest, ConsoleLinesFromManyThreadsStayWhole) {
    // gtest's own capture is used here because the output is written by all the threads at once.
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // 8 threads times 50 calls must give exactly 400 whole lines, each starting with the
            // error prefix.
            for (int i = 0; i < 50; ++i)
                fm.delete_file(at("missing"));
        });
    for (auto& thread : threads)
        thread.join();
    const std::string text = testing::internal::GetCapturedStdout();
    int lines = 0;
    // Walks the text newline by newline, counting lines and checking each one's prefix; a trailing
    // part without a newline is not counted.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
        EXPECT_TRUE(starts_with(text.substr(start, end - start), "❌ Error deleting file: "));
    EXPECT_EQ(lines, 400);
}

// ---- NameController

struct MoCase {
    const char* name;
    std::uintmax_t bytes;
    const char* text;
};
void PrintTo(const MoCase& c, std::ostream* os) {
    *os << c.name;
}

class SizeInMo : public ::testing::TestWithParam<MoCase> {};

TEST_P(SizeInMo, RoundsToSixDecimalsAndPrintsTheShortestForm) {
    EXPECT_EQ(vxh::size_in_mo_text(GetParam().bytes), GetParam().text);
}

// Sizes are bytes divided by 1048576 and rounded to six decimals: 1234567 gives 1.177375, 52 gives
// about 4.96e-05, rounding to 5e-05, and 8192 gives exactly 0.0078125, which ties to 0.007812.
INSTANTIATE_TEST_SUITE_P(
    Cases, SizeInMo,
    ::testing::Values(MoCase{"zero", 0, "0.0"}, MoCase{"one_mo", 1048576, "1.0"},
                      MoCase{"one_and_a_half", 1572864, "1.5"}, MoCase{"six_decimals", 1234567, "1.177375"},
                      MoCase{"exponent_below_1e_4", 52, "5e-05"}, MoCase{"rounds_up_to_1e_05", 10, "1e-05"},
                      MoCase{"fixed_at_1e_4", 105, "0.0001"}, MoCase{"tie_goes_to_even", 8192, "0.007812"},
                      MoCase{"ten_gio", 10737418240ull, "10240.0"},
                      MoCase{"large_with_decimals", 5000000000ull, "4768.371582"}),
    [](const ::testing::TestParamInfo<MoCase>& info) { return std::string(info.param.name); });

TEST(NameControllerTest, GetSizeCountsFilesBelowAndSkipsLinks) {
    TempDir tmp;
    NameController nc;
    write_file(tmp.path() / "game/a.bin", std::string(1000, 'a'));
    write_file(tmp.path() / "game/sub/deep/b.bin", std::string(24, 'b'));
    write_file(tmp.path() / "outside/big.bin", std::string(5000, 'c'));
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "game/link_dir");
    fs::create_symlink(tmp.path() / "outside/big.bin", tmp.path() / "game/link_file");
    // Only the two regular files count, 1000 + 24 = 1024; the 5000-byte file reached through both
    // links is skipped.
    EXPECT_EQ(nc.get_size(tmp.str("game")), 1024u);
    // A missing path and a path naming a file both give 0, not an error.
    EXPECT_EQ(nc.get_size(tmp.str("missing")), 0u);
    EXPECT_EQ(nc.get_size(tmp.str("game/a.bin")), 0u);
}

TEST(NameControllerTest, PathinfoReportsEachEntry) {
    TempDir tmp;
    NameController nc;
    // The separator line is 38 '#' characters followed by one space.
    const std::string rule = std::string(38, '#') + " ";
    fs::create_directory(tmp.path() / "empty");
    {
        CoutCapture out;
        nc.pathinfo(tmp.str("empty"));
        EXPECT_EQ(out.lines(), (Lines{"", "", rule}));
    }
    write_file(tmp.path() / "one_file/data.bin", std::string(1048576, 'x'));
    {
        CoutCapture out;
        nc.pathinfo(tmp.str("one_file"));
        // A file gives one "File :" line followed by two blank lines and the separator, with
        // 1048576 bytes shown as 1.0 Mo.
        EXPECT_EQ(out.lines(), (Lines{"File : data.bin| size: 1.0 Mo", "", "", rule}));
    }
    write_file(tmp.path() / "one_folder/GameMain/x.bin", std::string(1572864, 'x'));
    {
        CoutCapture out;
        nc.pathinfo(tmp.str("one_folder"));
        // A folder entry is framed by a leading separator and a blank line, indented, and sized
        // from the files below it: 1572864 bytes shows as 1.5 Mo.
        EXPECT_EQ(out.lines(), (Lines{rule, "", "  Folder : GameMain | size: 1.5 Mo", "", "", rule}));
    }
    // Unlike get_size, pathinfo throws on a missing path.
    EXPECT_ANY_THROW(nc.pathinfo(tmp.str("missing")));
}

TEST(NameControllerTest, NamegenUsesTheLocalTime) {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    // tm_mon is zero-based, so 2 appears as month 03 in the name.
    tm.tm_mon = 2;
    tm.tm_mday = 2;
    tm.tm_hour = 9;
    tm.tm_min = 3;
    tm.tm_sec = 7;
    // A value of -1 lets mktime decide whether daylight saving applies, so the round trip through
    // local time gives back the same fields.
    tm.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    NameController nc;
    EXPECT_EQ(nc.namegen(when), "backup_2025-03-02_09.03.07");
    EXPECT_EQ(nc.date, "2025-03-02");
    EXPECT_EQ(nc.heure, "09.03.07");
    // namegen stores the time it was given, and the date and time strings it formatted.
    EXPECT_EQ(nc.getimenow, when);
    // Without an argument, namegen uses the current time, which replaces the stored one.
    EXPECT_TRUE(starts_with(nc.namegen(), "backup_"));
    EXPECT_NE(nc.getimenow, when);
}

TEST(NameControllerTest, NamefindGivesTheLastComponent) {
    NameController nc;
    EXPECT_EQ(nc.namefind("/games/Vexhollow/VXH_Patch.7z"), "VXH_Patch.7z");
    // A path ending in a separator gives an empty last component, not the folder's name.
    EXPECT_EQ(nc.namefind("/games/Vexhollow/"), "");
    EXPECT_EQ(nc.namefind("GameMain"), "GameMain");
    EXPECT_EQ(nc.namefind(""), "");
}

} // namespace
