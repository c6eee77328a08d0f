/*
 * Exercises CacheSysteme's JSON data files inside a fresh temporary folder per test. The fixture
 * creates the launcher file with set_data_luncher. Tests then rewrite it with
 * set_data_luncher_content or set_data_luncher_contents, read it back with get_luncher_config and
 * get_luncher_config_element, and compare the exact text, the console output captured by
 * CoutCapture, and what the folder holds afterwards. Parameterised suites cover string escaping,
 * failing reads and writes, and kept file modes. Later tests fork child processes that hold or
 * abandon "data.json.tmp-…" temporaries, to check that the next write removes only those that no
 * live writer may still use, including where locks are refused.
 */
#include "Class/atomic_file.h"
#include "Class/cache_manager.h"
#include "support/forked_child.h"
#include "support/refused_locks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vxh::CacheSysteme;
using vxh::json;
using vxh::test::CoutCapture;
using vxh::test::ForkedChild;
using vxh::test::read_file;
using vxh::test::TempDir;
using vxh::test::write_file;

// The expected text as the platform writes text files.
std::string native(std::string text) {
#if defined(_WIN32)
    std::string out;
    // Each newline gains a carriage return in front of it, so "{\n}" is expected as "{\r\n}" on
    // Windows.
    for (char c : text) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
#else
    return text;
#endif
}

// Each test gets its own TempDir and CacheSysteme. data_file is declared after tmp because members
// are initialised in declaration order, and it is built from tmp.
class CacheTest : public ::testing::Test {
protected:
    TempDir tmp;
    CacheSysteme cache;
    std::string data_file = tmp.str("data.json");

    // Writes data.json in the temporary folder with the given path and game version, null for
    // your_game_version, "0.3.4" for both launcher versions and game_status 0, as the test of a
    // replaced file spells out.
    void create(const json& gamepath, const json& game_version = "1.0.0") {
        cache.set_data_luncher(tmp.str(), gamepath, game_version, nullptr, "0.3.4", "0.3.4", 0);
    }
    // Gives bare names of the folder's top-level entries in directory order, unsorted. Callers
    // sort it or expect a single entry, and use it to see that no temporary is left.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            names.push_back(e.path().filename().string());
        return names;
    }
};

// The arguments map in order to path, game_version_now, your_game_version, launcher_version_now,
// launcher_version and game_status. The file uses a two-space indent and has no final newline. The
// Windows path's backslashes are doubled in the file and come back single, and nothing is printed.
TEST_F(CacheTest, CreatedFileHasTwoBlankIndentAndTheMembersInOrder) {
    CoutCapture out;
    cache.set_data_luncher(tmp.str(), "C:\\Program Files\\Vexhollow", "1.2.0", nullptr, nullptr, "0.3.4", 0);
    EXPECT_EQ(read_file(data_file), native("{\n"
                                           "  \"launch-data\": {\n"
                                           "    \"path\": \"C:\\\\Program Files\\\\Vexhollow\",\n"
                                           "    \"game_version_now\": \"1.2.0\",\n"
                                           "    \"your_game_version\": null,\n"
                                           "    \"launcher_version_now\": null,\n"
                                           "    \"launcher_version\": \"0.3.4\",\n"
                                           "    \"game_status\": 0\n"
                                           "  }\n"
                                           "}"));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "path"), "C:\\Program Files\\Vexhollow");
}

// After a single-key update the whole document is written with a four-space indent. Existing
// members keep their place, members the creator never writes (custom, other) survive, and new keys
// go at the end of launch-data.
TEST_F(CacheTest, SingleKeyUpdatesUseFourBlanksKeepOrderAndAddNewMembersLast) {
    create("/games");
    // Replaces the created file with compact text holding unknown members, to show that updates
    // keep what they did not write.
    write_file(data_file, R"({"launch-data": {"path": "/games", "custom": [1, {}], "game_status": 0}, "other": {}})");
    cache.set_data_luncher_content(data_file, "game_status", 3);
    cache.set_data_luncher_content(data_file, "your_game_version", "1.0.0");
    cache.set_data_luncher_content(data_file, "empty", json::object());
    EXPECT_EQ(read_file(data_file), native("{\n"
                                           "    \"launch-data\": {\n"
                                           "        \"path\": \"/games\",\n"
                                           "        \"custom\": [\n"
                                           "            1,\n"
                                           "            {}\n"
                                           "        ],\n"
                                           "        \"game_status\": 3,\n"
                                           "        \"your_game_version\": \"1.0.0\",\n"
                                           "        \"empty\": {}\n"
                                           "    },\n"
                                           "    \"other\": {}\n"
                                           "}"));
    // Created anew, the unknown members are gone and the indent is back to 2.
    create("/games");
    EXPECT_EQ(read_file(data_file).find("custom"), std::string::npos);
    EXPECT_EQ(read_file(data_file).rfind(native("{\n  \"launch-data\""), 0), 0u);
}

// Several members in one write give the file that the same members one by one give.
TEST_F(CacheTest, SeveralMembersInOneWriteGiveTheFileOfOneByOne) {
    // Both approaches start from the same bytes, so any difference in the result comes from the
    // write itself.
    const std::string before = R"({"launch-data": {"path": "/games", "game_status": 0}, "other": {}})";
    write_file(data_file, before);
    cache.set_data_luncher_content(data_file, "game_status", 3);
    cache.set_data_luncher_content(data_file, "your_game_version", "1.0.0");
    const std::string one_by_one = read_file(data_file);

    write_file(data_file, before);
    // set_data_luncher_contents takes an object of member/value pairs and applies them in one
    // rewrite.
    cache.set_data_luncher_contents(data_file, json{{"game_status", 3}, {"your_game_version", "1.0.0"}});
    EXPECT_EQ(read_file(data_file), one_by_one);
}

// How one stored value is written in the file, and that it reads back unchanged.
struct EscapeCase {
    const char* name;
    json value;
    const char* written;
};
// Google Test prints a parameter through PrintTo, so a failing case is reported by its name alone.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class StringForm : public CacheTest, public ::testing::WithParamInterface<EscapeCase> {};

// Stores the value under game_version_now and checks three things: its written form followed by a
// comma (the member is not the last one), that every byte of the file is printable ASCII or a line
// ending, and that reading it back gives an equal json value.
TEST_P(StringForm, IsPureAsciiAndReadsBack) {
    create("/games");
    cache.set_data_luncher_content(data_file, "game_version_now", GetParam().value);
    const std::string text = read_file(data_file);
    EXPECT_NE(text.find(std::string("\"game_version_now\": ") + GetParam().written + ",\n"), std::string::npos) << text;
    // Non-ASCII text must be escaped in the file, so any byte of 0x80 or above, or any control
    // byte other than a line ending, fails here.
    for (unsigned char c : text)
        EXPECT_TRUE(c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c);
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "game_version_now"), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StringForm,
    ::testing::Values(EscapeCase{"backslashes_doubled", "C:\\Games\\VXH", R"("C:\\Games\\VXH")"},
                      EscapeCase{"quote", "say \"hi\"", R"("say \"hi\"")"},
                      EscapeCase{"latin_accent", "v1.0-b\xc3\xaata", R"("v1.0-b\u00eata")"},
                      EscapeCase{"cjk", "\xe7\x89\x88", R"("\u7248")"},
                      EscapeCase{"emoji_as_surrogate_pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
                      EscapeCase{"control_characters", "a\nb\tc\rd\be\ff\x01g\x7f",
                                 R"("a\nb\tc\rd\be\ff\u0001g\u007f")"},
                      EscapeCase{"slash_kept", "a/b", R"("a/b")"}, EscapeCase{"null", nullptr, "null"},
                      EscapeCase{"integer", 4, "4"}, EscapeCase{"empty_object", json::object(), "{}"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// Reading accepts CRLF line ends, a leading blank line, tabs, odd spacing and other top-level
// members. A missing key answers json null, and get_luncher_config answers only the launch-data
// object.
TEST_F(CacheTest, ReadingAcceptsAnyLayout) {
    write_file(data_file, "\r\n{ \"x\" : 1 ,\r\n\t\"launch-data\":{\"game_status\":4,\"path\":\"D:\\\\G\"}}\r\n");
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "game_status"), 4);
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "path"), "D:\\G");
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "missing"), nullptr);
    EXPECT_EQ(cache.get_luncher_config(data_file).dump(), R"({"game_status":4,"path":"D:\\G"})");
}

// get_luncher_config never fails: a console line and an empty object.
struct ConfigFailure {
    const char* name;
    // make prepares whatever is to stand at the given path before the call.
    std::function<void(const fs::path& file)> make;
    // The start of the one console line, "$" standing for the path; "" when no line is expected.
    const char* line_start;
};
void PrintTo(const ConfigFailure& c, std::ostream* os) {
    *os << c.name;
}

class GetConfigFailure : public CacheTest, public ::testing::WithParamInterface<ConfigFailure> {};

// Only get_luncher_config's output is captured. With a non-empty line_start, exactly one line must
// begin with it, "$" replaced by data_file, so "Error: The file $ does…" becomes "Error: The file
// <temp folder>/data.json does…".
TEST_P(GetConfigFailure, AnswersAnEmptyObject) {
    GetParam().make(tmp.path() / "data.json");
    CoutCapture out;
    const json result = cache.get_luncher_config(data_file);
    EXPECT_EQ(result, json::object());
    std::string expected_start = GetParam().line_start;
    if (expected_start.empty()) {
        EXPECT_EQ(out.str(), "");
        return;
    }
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u) << out.str();
    // Only the first "$" is replaced; each expected start holds at most one.
    if (const auto at = expected_start.find('$'); at != std::string::npos)
        expected_start.replace(at, 1, data_file);
    EXPECT_EQ(lines[0].rfind(expected_start, 0), 0u) << lines[0];
}

// A missing file or a folder gives the "does not exist" line, unparsable or empty text gives the
// decoding line, and a top-level array gives the unexpected-error line. An object without
// launch-data answers {} and prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetConfigFailure,
    ::testing::Values(ConfigFailure{"missing_file", [](const fs::path&) {},
                                    "Error: The file $ does not exist or is not a regular file."},
                      ConfigFailure{"folder", [](const fs::path& p) { fs::create_directory(p); },
                                    "Error: The file $ does not exist or is not a regular file."},
                      ConfigFailure{"invalid_json", [](const fs::path& p) { write_file(p, "{\"launch-data\": "); },
                                    "Error: Error decoding JSON in file $: "},
                      ConfigFailure{"empty_file", [](const fs::path& p) { write_file(p, ""); },
                                    "Error: Error decoding JSON in file $: "},
                      ConfigFailure{"top_level_list", [](const fs::path& p) { write_file(p, "[1]"); },
                                    "Error: An unexpected error occurred: "},
                      ConfigFailure{"no_launch_data", [](const fs::path& p) { write_file(p, "{}"); }, ""}),
    [](const ::testing::TestParamInfo<ConfigFailure>& info) { return std::string(info.param.name); });

// Unlike get_luncher_config, the element getter answers null for a missing file and prints
// nothing.
TEST_F(CacheTest, GetConfigElementOnMissingFileAnswersNothingSilently) {
    CoutCapture out;
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "path"), nullptr);
    EXPECT_EQ(out.str(), "");
}

// get_luncher_config_element and set_data_luncher_content let these failures through,
// print nothing and leave the file as it was.
struct BadFile {
    const char* name;
    std::function<void(const fs::path& file)> make;
};
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

class BadDataFile : public CacheTest, public ::testing::WithParamInterface<BadFile> {};

// Records the file's text first ("" when it is absent or a folder). Each throw must then leave
// that text byte for byte, print nothing, and leave a single entry in the folder.
TEST_P(BadDataFile, FailsToTheCallerAndChangesNothing) {
    const fs::path file = tmp.path() / "data.json";
    GetParam().make(file);
    const std::string before = fs::is_regular_file(file) ? read_file(file) : "";
    CoutCapture out;
    EXPECT_ANY_THROW(cache.set_data_luncher_content(data_file, "game_status", 3));
    // An object without launch-data is the one case where the element getter answers null instead
    // of throwing (see the test after this suite), so only the update is checked for it.
    if (std::string(GetParam().name) != "no_launch_data") {
        EXPECT_ANY_THROW(cache.get_luncher_config_element(data_file, "path"));
    }
    if (fs::is_regular_file(file)) {
        EXPECT_EQ(read_file(file), before);
    }
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(folder_entries().size(), 1u); // no temporary file left behind
}

// The cases are unparsable text, an object without launch-data, launch-data that is a string, a
// top-level array, and a folder in the file's place.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDataFile,
    ::testing::Values(BadFile{"invalid_json", [](const fs::path& p) { write_file(p, "{not json"); }},
                      BadFile{"no_launch_data", [](const fs::path& p) { write_file(p, "{}"); }},
                      BadFile{"launch_data_not_an_object",
                              [](const fs::path& p) { write_file(p, R"({"launch-data": "text"})"); }},
                      BadFile{"top_level_list", [](const fs::path& p) { write_file(p, R"([{"launch-data": {}}])"); }},
                      BadFile{"folder", [](const fs::path& p) { fs::create_directory(p); }}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

// This counterpart of the no_launch_data case shows that reading answers null where an update of
// the same file throws.
TEST_F(CacheTest, GetConfigElementWithoutLaunchDataAnswersNothing) {
    write_file(data_file, "{}");
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "path"), nullptr);
}

// Updating an absent file prints one French "not found" line and returns without throwing. It
// creates neither the file nor any temporary.
TEST_F(CacheTest, UpdateOfAMissingFileCreatesNothing) {
    CoutCapture out;
    cache.set_data_luncher_content(data_file, "game_status", 3);
    EXPECT_EQ(out.str(), "Le fichier " + data_file + " n'a pas été trouvé.\n");
    EXPECT_FALSE(fs::exists(data_file));
    EXPECT_TRUE(folder_entries().empty());
}

// set_data_luncher throws when its folder is missing and does not create that folder. Over an
// existing file it writes a whole new document, dropping every earlier member inside and outside
// launch-data.
TEST_F(CacheTest, CreatingWriterFailsInAMissingFolderAndReplacesAnExistingFile) {
    EXPECT_ANY_THROW(cache.set_data_luncher(tmp.str("missing"), "/g", nullptr, nullptr, nullptr, "0.3.4", 0));
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));

    write_file(data_file, "{\"launch-data\": {\"old\": true}, \"x\": 1}");
    create("/new");
    EXPECT_EQ(cache.get_luncher_config(data_file),
              json::parse(R"({"path": "/new", "game_version_now": "1.0.0", "your_game_version": null,
                              "launcher_version_now": "0.3.4", "launcher_version": "0.3.4", "game_status": 0})"));
    EXPECT_EQ(read_file(data_file).find("\"x\""), std::string::npos);
}

// set_data_game writes game_data.json with three members and a two-space indent, and throws for a
// missing folder as set_data_luncher does.
TEST_F(CacheTest, SetDataGameWritesGameDataJson) {
    cache.set_data_game(tmp.str(), "D:\\G", "2.0", nullptr);
    EXPECT_EQ(read_file(tmp.path() / "game_data.json"), native("{\n"
                                                               "  \"launch-data\": {\n"
                                                               "    \"path\": \"D:\\\\G\",\n"
                                                               "    \"game_version_now\": \"2.0\",\n"
                                                               "    \"your_game_version\": null\n"
                                                               "  }\n"
                                                               "}"));
    EXPECT_ANY_THROW(cache.set_data_game(tmp.str("missing"), "D:\\G", "2.0", nullptr));
}

// json_creator creates any missing parent folders, writes "{}" with no newline and prints a French
// success line with the full path.
TEST_F(CacheTest, JsonCreatorMakesTheFoldersAndAnEmptyObject) {
    const std::string nested = tmp.str("a/b/empty.json");
    {
        CoutCapture out;
        cache.json_creator(nested);
        EXPECT_EQ(out.str(),
                  "Le fichier JSON totalement vide a été créé avec succès à l'emplacement : " + nested + "\n");
    }
    EXPECT_EQ(read_file(nested), "{}");

    write_file(tmp.path() / "plain", "x");
    // When a parent folder cannot be made, the call still returns normally and prints one line
    // beginning with the French error text.
    CoutCapture out;
    cache.json_creator(tmp.str("plain/sub/empty.json")); // a file stands where a folder should be
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Une erreur s'est produite : ", 0), 0u) << lines[0];
}

TEST_F(CacheTest, UpdateThroughALinkReplacesTheLinkedFile) {
    create("/g");
    fs::create_symlink(data_file, tmp.path() / "link.json");
    cache.set_data_luncher_content(tmp.str("link.json"), "game_status", 3);
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "link.json"));
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "game_status"), 3);
}

// Two threads updating different members must not lose each other's changes: a lost update
// shows as a counter going backwards or short at the end. A reader beside them must always
// see a whole file.
TEST_F(CacheTest, ConcurrentUpdatesLoseNothingAndReadersSeeWholeFiles) {
    create("/g");
    constexpr int rounds = 60;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    // Each writer sets its own counter to 1, 2, … up to rounds. Every update rewrites the whole
    // file from what it read, so an overlapping writer working from a stale copy would roll the
    // other counter back or leave it short.
    auto writer = [&](const std::string& key) {
        for (int i = 1; i <= rounds; ++i)
            cache.set_data_luncher_content(data_file, key, i);
    };
    // The reader keeps the last values it saw. A read where path is not "/g" (an empty object from
    // a partial or failed read gives "") or where a counter went down counts as bad.
    std::thread reader([&] {
        int seen_a = 0;
        int seen_b = 0;
        while (!done) {
            const json config = cache.get_luncher_config(data_file);
            const int a = config.value("counter_a", 0);
            const int b = config.value("counter_b", 0);
            if (config.value("path", "") != "/g" || a < seen_a || b < seen_b)
                ++bad_reads;
            seen_a = a;
            seen_b = b;
        }
    });
    std::thread a(writer, "counter_a");
    std::thread b(writer, "counter_b");
    a.join();
    b.join();
    // done is set only after both writers have joined, so the reader runs across every write.
    done = true;
    reader.join();

    EXPECT_EQ(cache.get_luncher_config_element(data_file, "counter_a"), rounds);
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "counter_b"), rounds);
    EXPECT_EQ(bad_reads.load(), 0);
    // The single remaining entry shows that every temporary made by the 120 writes was renamed or
    // removed.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"data.json"});
}

// ---- What a rewrite leaves in the folder ----

// A player who made the file private keeps it private: the rewrite used to create a new file
// with the default mode (600 became 644).
struct ModeCase {
    const char* name;
    mode_t mode;
    // rewrite performs one kind of rewrite of data.json in the folder it is given.
    void (*rewrite)(CacheSysteme&, const TempDir&);
};
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class DataFileMode : public CacheTest, public ::testing::WithParamInterface<ModeCase> {};

// Sets the mode after the file is created, then compares all permission bits, setuid, setgid and
// sticky included (mask 07777), after the rewrite.
TEST_P(DataFileMode, RewriteKeepsTheModeOfTheReplacedFile) {
    const ModeCase& c = GetParam();
    create("/g");
    ASSERT_EQ(chmod(data_file.c_str(), c.mode), 0);
    c.rewrite(cache, tmp);
    struct stat st {};
    ASSERT_EQ(stat(data_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
}

// The 0444 case also shows that a file without write permission can still be updated, and stays
// read-only afterwards.
INSTANTIATE_TEST_SUITE_P(Cases, DataFileMode,
                         ::testing::Values(ModeCase{"SingleKeyUpdateOfAPrivateFile", 0600,
                                                    [](CacheSysteme& c, const TempDir& t) {
                                                        c.set_data_luncher_content(t.str("data.json"), "game_status",
                                                                                   3);
                                                    }},
                                           ModeCase{"CreatingWriterOverAGroupReadableFile", 0640,
                                                    [](CacheSysteme& c, const TempDir& t) {
                                                        c.set_data_luncher(t.str(), "/h", "1.0.0", nullptr, "0.3.4",
                                                                           "0.3.4", 0);
                                                    }},
                                           ModeCase{"SingleKeyUpdateOfAReadOnlyFile", 0444,
                                                    [](CacheSysteme& c, const TempDir& t) {
                                                        c.set_data_luncher_content(t.str("data.json"), "path", "/h");
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer holds the lock of its temporary file while it writes it: here a process that made one
// and holds it the same way. The descriptor stays open until the caller closes it.
int hold_as_a_writer(const fs::path& path) {
    // Half a document makes the temporary look like an interrupted write.
    const std::string half = "{\"launch-data\": {";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_NB makes a lock already held by someone else fail at once instead of waiting. Any
    // failure records a test failure, but the descriptor (possibly -1) is still returned.
    if (fd < 0 || ::write(fd, half.data(), half.size()) != static_cast<ssize_t>(half.size()) ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ADD_FAILURE() << "cannot hold " << path;
    }
    return fd;
}

// Temporary files of writers that were killed half-way go with the next write; those that may
// still be written by a live process (another launcher, or this one) stay, as do other files.
TEST_F(CacheTest, NextWriteRemovesTheTemporariesOfEndedWriters) {
    create("/g");
    const fs::path folder = tmp.path();
    // The child names two temporaries with its own process id and exits without closing them. The
    // kernel drops their locks as the process ends, so they become an ended writer's leftovers.
    ForkedChild ended([&folder](const auto&) {
        const std::string pid = std::to_string(getpid());
        hold_as_a_writer(folder / ("data.json.tmp-" + pid + "-81234-0"));
        hold_as_a_writer(folder / ("data.json.tmp-" + pid + "-81234-1"));
        _exit(0); // killed before it could rename them
    });
    ended.wait();
    // This child keeps its temporary locked and stays alive until told to go, standing in for
    // another running launcher.
    ForkedChild running([&folder](const ForkedChild::Side& child) {
        hold_as_a_writer(folder / ("data.json.tmp-" + std::to_string(getpid()) + "-5-0"));
        child.ready();
        child.wait_for_go();
    });
    ASSERT_TRUE(running.wait_ready());
    const std::string dead = std::to_string(ended.pid());
    const std::string live = std::to_string(running.pid());
    const std::string own = std::to_string(getpid());
    // flock locks belong to the open file, so a second open of this temporary, even from this
    // process, cannot take the lock while own_write is open.
    const int own_write = hold_as_a_writer(folder / ("data.json.tmp-" + own + "-5-0"));
    // A name without the writer suffix and a temporary of another data file must both stay, even
    // though the latter names the dead process and is unlocked.
    for (const std::string& name : std::vector<std::string>{"data.json.tmp-notes", "other.json.tmp-" + dead + "-1-0"})
        write_file(tmp.path() / name, "{\"launch-data\": {");
    ASSERT_TRUE(fs::exists(folder / ("data.json.tmp-" + dead + "-81234-0")));

    cache.set_data_luncher_content(data_file, "game_status", 3);
    ::close(own_write);

    std::vector<std::string> left = folder_entries();
    std::sort(left.begin(), left.end());
    // Of the folder's entries, only the two temporaries of the ended child are expected to go.
    std::vector<std::string> expected = {"data.json", "data.json.tmp-" + live + "-5-0", "data.json.tmp-" + own + "-5-0",
                                         "data.json.tmp-notes", "other.json.tmp-" + dead + "-1-0"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "game_status"), 3);
}

// A launcher in another PID namespace (a sandbox) names its temporary files with a process id that
// means nothing here, or names another process: whether the writer lives is told by the lock it
// holds, never by the number in the name.
TEST_F(CacheTest, TemporaryOfALiveWriterStaysWhateverProcessItsNameNames) {
    create("/g");
    const fs::path folder = tmp.path();
    // A child that exits at once gives the id of an ended process, used in both temporary names
    // below.
    ForkedChild gone([](const auto&) {});
    gone.wait();
    const std::string no_such_process = std::to_string(gone.pid());
    const fs::path held = folder / ("data.json.tmp-" + no_such_process + "-1-0");
    const fs::path left_behind = folder / ("data.json.tmp-" + no_such_process + "-2-0");
    // Both temporaries carry the same ended id: one held by a live child, one abandoned by a
    // killed child. So only the lock can tell which is still being written.
    ForkedChild sandboxed([&](const ForkedChild::Side& child) {
        hold_as_a_writer(held);
        child.ready();
        child.wait_for_go();
    });
    ASSERT_TRUE(sandboxed.wait_ready());
    ForkedChild killed([&](const auto&) {
        hold_as_a_writer(left_behind);
        _exit(0);
    });
    killed.wait();

    cache.set_data_luncher_content(data_file, "game_status", 3);

    EXPECT_TRUE(fs::exists(held)) << "a live writer's temporary was removed";
    EXPECT_FALSE(fs::exists(left_behind));
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "game_status"), 3);
}

// A launcher killed while it writes the file: the next write leaves the folder with the data file
// alone, whole.
TEST_F(CacheTest, WriterKilledHalfWayLeavesNothingAfterTheNextWrite) {
    create("/g");
    // 16 MiB of padding makes each atomic write take long enough for its temporary to be seen
    // before the rename.
    const std::string big(16 * 1024 * 1024, ' ');
    auto temporaries = [this] {
        int n = 0;
        for (const std::string& name : folder_entries())
            n += name.rfind("data.json.tmp-", 0) == 0;
        return n;
    };
    // Up to 20 attempts. Each forks a child that rewrites data.json in an endless loop, waits up
    // to 10 seconds for a temporary to appear, then kills the child while it is mid-write.
    for (int attempt = 0; attempt < 20 && temporaries() == 0; ++attempt) {
        ForkedChild writer([&](const auto&) {
            for (;;)
                vxh::write_file_atomically(tmp.path() / "data.json", "{\"launch-data\": {}}" + big);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (temporaries() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        writer.kill_now();
    }
    ASSERT_GT(temporaries(), 0) << "the writer was never caught half-way";

    // The killed child's temporary must go with this update, and the update must still apply.
    cache.set_data_luncher_content(data_file, "game_status", 3);

    EXPECT_EQ(folder_entries(), std::vector<std::string>{"data.json"});
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "game_status"), 3);
}

// Where the file system refuses locks, a writer goes on without its temporary's lock, so the data
// file stays writable. No lock then tells a live writer's temporary from a leftover: the process id
// in its name and its age do. A leftover goes only when no process of that id lives here and it
// was last written long before this write, since a writer in another PID namespace (or on another
// machine sharing the folder) names an id that means nothing here.
class DataFileLocksRefused : public CacheTest, public ::testing::WithParamInterface<vxh::test::LockRefusal> {};

// refused is kept alive for the whole test, so both create and the update run with locks refused
// with the parameter's error.
TEST_P(DataFileLocksRefused, StaysWritableAndItsCleanUpSparesWhatMayBeWritten) {
    const vxh::test::RefusedLocks refused(GetParam().error);
    const fs::path folder = tmp.path();
    ForkedChild gone([](const auto&) {});
    gone.wait();
    ForkedChild running([](const ForkedChild::Side& child) {
        child.ready();
        child.wait_for_go();
    });
    ASSERT_TRUE(running.wait_ready());
    const std::string dead = std::to_string(gone.pid());
    const std::string live = std::to_string(running.pid());
    // An hour back counts as "long before" this write. The other temporaries keep their fresh
    // write times.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Temporary {
        std::string name;
        bool old;
        bool stays;
    };
    // Traced through the rule: an old temporary with a dead id goes, a fresh one with the same
    // dead id stays because age alone cannot rule out a writer elsewhere, and an old one whose
    // process lives stays.
    const std::vector<Temporary> temporaries = {
        {"data.json.tmp-" + dead + "-1-0", true, false}, // left by a writer that was killed
        {"data.json.tmp-" + dead + "-2-0", false, true}, // written now, by a writer whose id means nothing here
        {"data.json.tmp-" + live + "-3-0", true, true},  // its writer lives and may still rename it
    };
    for (const Temporary& t : temporaries) {
        write_file(folder / t.name, "{\"launch-data\": {");
        if (t.old)
            fs::last_write_time(folder / t.name, long_ago);
    }

    // create comes after the temporaries are laid out, so the expected set must hold after both
    // writes.
    create("/g");
    cache.set_data_luncher_content(data_file, "game_status", 3);

    EXPECT_EQ(cache.get_luncher_config_element(data_file, "game_status"), 3);
    EXPECT_EQ(cache.get_luncher_config_element(data_file, "path"), "/g");
    std::vector<std::string> left = folder_entries();
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"data.json"};
    for (const Temporary& t : temporaries)
        if (t.stays)
            expected.push_back(t.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// One instance per entry of kLockRefusals, each named by its name.
INSTANTIATE_TEST_SUITE_P(Errors, DataFileLocksRefused, ::testing::ValuesIn(vxh::test::kLockRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
