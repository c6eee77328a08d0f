#include "platform/archive_reader.h"
#include "platform/archive_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vxh::ArchiveEntry;
using vxh::extract_7z_archive;
using vxh::write_7z_archive;
using vxh::test::TempDir;
using Type = ArchiveEntry::Type;

ArchiveEntry file(std::string path, std::string data) {
    return {std::move(path), std::move(data), Type::file, {}};
}
ArchiveEntry dir(std::string path) {
    return {std::move(path), {}, Type::directory, {}};
}
ArchiveEntry link(std::string path, std::string target) {
    return {std::move(path), {}, Type::symlink, std::move(target)};
}
ArchiveEntry special(std::string path, Type type) {
    return {std::move(path), {}, type, {}};
}

// Every path below root, relative to it, sorted.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    unsigned x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

TEST(ArchiveRoundTrip, ExtractsWhatWasWritten) {
    TempDir tmp;
    const std::string big = patterned(700 * 1024 + 17); // spans many read blocks
    const std::string archive = tmp.str("game.7z");
    write_7z_archive(archive, {
                                  dir("VXH"),
                                  dir("VXH/data"),
                                  file("VXH/Game.exe", std::string("MZ\x90\0binary", 10)),
                                  file("VXH/data/big.bin", big),
                                  file("VXH/data/empty.txt", ""),
                                  file("VXH/data/\xc3\xa9t\xc3\xa9.txt", "utf-8 name"),
                                  link("VXH/current", "data"),
                                  // ".." may lead a target
                                  link("VXH/data/up", "../Game.exe"),
                              });

    const fs::path dest = tmp.path() / "out";
    extract_7z_archive(archive, dest.string()); // missing destination is created

    EXPECT_EQ(vxh::test::read_file(dest / "VXH/Game.exe"), std::string("MZ\x90\0binary", 10));
    EXPECT_EQ(vxh::test::read_file(dest / "VXH/data/big.bin"), big);
    EXPECT_EQ(fs::file_size(dest / "VXH/data/empty.txt"), 0u);
    EXPECT_EQ(vxh::test::read_file(dest / fs::path(u8"VXH/data/été.txt")), "utf-8 name");
    ASSERT_TRUE(fs::is_symlink(dest / "VXH/current"));
    EXPECT_EQ(fs::read_symlink(dest / "VXH/current"), "data");
    EXPECT_EQ(vxh::test::read_file(dest / "VXH/data/up"), std::string("MZ\x90\0binary", 10));

    // A second extraction over the first replaces the files.
    write_7z_archive(archive, {file("VXH/Game.exe", "v2")});
    extract_7z_archive(archive, dest.string());
    EXPECT_EQ(vxh::test::read_file(dest / "VXH/Game.exe"), "v2");
}

TEST(ArchiveRoundTrip, RelativeDestinationIsBelowTheWorkingDirectory) {
    TempDir tmp;
    write_7z_archive(tmp.str("a.7z"), {file("x.txt", "x")});
    fs::create_directory(tmp.path() / "cwd");
    vxh::test::ScopedCwd cwd(tmp.path() / "cwd");
    extract_7z_archive(tmp.str("a.7z"), "sub/../dest");
    EXPECT_EQ(vxh::test::read_file(tmp.path() / "cwd/dest/x.txt"), "x");
}

TEST(ArchiveRoundTrip, DestinationBehindASymlinkWorks) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "alias");
    write_7z_archive(tmp.str("a.7z"), {file("d/x.txt", "x")});
    extract_7z_archive(tmp.str("a.7z"), (tmp.path() / "alias" / "dest").string());
    EXPECT_EQ(vxh::test::read_file(tmp.path() / "real/dest/d/x.txt"), "x");
}

TEST(ArchiveRoundTrip, StoredArchiveKeepsItsBytesUncompressed) {
    TempDir tmp;
    const std::string body(300000, 'z');
    write_7z_archive(tmp.str("a.7z"), {file("VXH/a.bin", body)}, vxh::ArchiveCompression::store);
    EXPECT_GT(fs::file_size(tmp.path() / "a.7z"), body.size()); // nothing was squeezed
    extract_7z_archive(tmp.str("a.7z"), tmp.str("out"));
    EXPECT_EQ(vxh::test::read_file(tmp.path() / "out/VXH/a.bin"), body);
}

TEST(ArchiveWriter, FailsOnAnUnwritablePath) {
    TempDir tmp;
    EXPECT_THROW(write_7z_archive(tmp.str("missing/folder/a.7z"), {file("x", "x")}), std::runtime_error);
}

TEST(ArchiveRoundTrip, AFileMemberReplacesALinkInsteadOfWritingThroughIt) {
    TempDir tmp;
    vxh::test::write_file(tmp.path() / "outside/target.txt", "keep");
    fs::create_directories(tmp.path() / "dest");
    fs::create_symlink(tmp.path() / "outside/target.txt", tmp.path() / "dest/link");
    write_7z_archive(tmp.str("a.7z"), {file("link", "new")});
    extract_7z_archive(tmp.str("a.7z"), tmp.str("dest"));
    EXPECT_EQ(vxh::test::read_file(tmp.path() / "outside/target.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "dest/link"));
    EXPECT_EQ(vxh::test::read_file(tmp.path() / "dest/link"), "new");
}

// Entries below dest that are neither files nor folders nor links leading to a place below dest.
std::vector<std::string> unsafe_entries(const fs::path& dest) {
    const fs::path root = fs::canonical(dest);
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        const std::string name = e.path().lexically_relative(dest).generic_string();
        const fs::file_status status = e.symlink_status();
        if (fs::is_symlink(status)) {
            const fs::path resolved = fs::weakly_canonical(e.path());
            const auto [end, _] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
            if (end != root.end())
                out.push_back(name + " -> " + resolved.string());
        } else if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
            out.push_back(name);
        }
    }
    return out;
}

// Hostile archives: nothing may be written outside the destination, nothing left below it leads
// outside or is a device or a pipe, and the extraction fails.
struct HostileCase {
    const char* name;
    // Builds the members; root is the test folder, root/"outside" a sentinel folder beside the destination.
    std::function<std::vector<ArchiveEntry>(const fs::path& root)> members;
    // Optional preparation of the destination before extraction.
    std::function<void(const fs::path& root)> prepare;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileArchive : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileArchive, WritesNothingOutsideTheDestination) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "outside");
    fs::create_directories(root / "dest");
    if (GetParam().prepare)
        GetParam().prepare(root);
    const fs::path archive = root / "hostile.7z";
    write_7z_archive(archive.string(), GetParam().members(root));

    const auto before = tree(root);
    const auto unsafe_before = unsafe_entries(root / "dest");
    EXPECT_THROW(extract_7z_archive(archive.string(), (root / "dest").string()), std::runtime_error);

    // Only entries below dest may have appeared.
    for (const std::string& entry : tree(root)) {
        if (std::find(before.begin(), before.end(), entry) == before.end()) {
            EXPECT_EQ(entry.rfind("dest/", 0), 0u) << "written outside the destination: " << entry;
        }
    }
    EXPECT_TRUE(fs::is_empty(root / "outside"));
    EXPECT_EQ(unsafe_entries(root / "dest"), unsafe_before);
}

INSTANTIATE_TEST_SUITE_P(
    Members, HostileArchive,
    ::testing::Values(
        HostileCase{"dot_dot_member", [](const fs::path&) { return std::vector{file("../escape.txt", "x")}; }, {}},
        HostileCase{
            "nested_dot_dot", [](const fs::path&) { return std::vector{file("a/../../outside/escape.txt", "x")}; }, {}},
        HostileCase{"absolute_path",
                    [](const fs::path& root) { return std::vector{file((root / "outside/abs.txt").string(), "x")}; },
                    {}},
        HostileCase{"absolute_symlink_then_write_through_it",
                    [](const fs::path& root) {
                        return std::vector{link("link", (root / "outside").string()), file("link/pwned.txt", "x")};
                    },
                    {}},
        HostileCase{"relative_symlink_out_then_write_through_it",
                    [](const fs::path&) {
                        return std::vector{link("sub/link", "../../outside"), file("sub/link/pwned.txt", "x")};
                    },
                    {}},
        HostileCase{"link_through_another_link_then_up",
                    [](const fs::path&) {
                        return std::vector{link("here", "."), link("up", "here/..")};
                    },
                    {}},
        HostileCase{"pipe", [](const fs::path&) { return std::vector{special("VXH/pipe", Type::fifo)}; }, {}},
        HostileCase{
            "device_node", [](const fs::path&) { return std::vector{special("VXH/disk", Type::char_device)}; }, {}},
        HostileCase{"write_through_a_link_already_in_the_destination",
                    [](const fs::path&) { return std::vector{file("link/pwned.txt", "x")}; },
                    [](const fs::path& root) { fs::create_directory_symlink(root / "outside", root / "dest/link"); }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Inputs that are not a complete archive fail with a text and leave nothing half-done outside.
struct BrokenCase {
    const char* name;
    std::function<void(const fs::path& archive)> make;
};
void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

class BrokenArchive : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenArchive, FailsWithAText) {
    TempDir tmp;
    const fs::path archive = tmp.path() / "broken.7z";
    GetParam().make(archive);
    try {
        extract_7z_archive(archive.string(), (tmp.path() / "dest").string());
        ADD_FAILURE() << "extraction succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STRNE(e.what(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BrokenArchive,
    ::testing::Values(BrokenCase{"missing_file", [](const fs::path&) {}},
                      BrokenCase{"not_an_archive",
                                 [](const fs::path& p) { vxh::test::write_file(p, "this is plain text, not 7z\n"); }},
                      BrokenCase{"empty_file", [](const fs::path& p) { vxh::test::write_file(p, ""); }},
                      BrokenCase{"truncated",
                                 [](const fs::path& p) {
                                     write_7z_archive(p.string(), {file("VXH/a.bin", patterned(200000)),
                                                                   file("VXH/b.bin", patterned(100000))});
                                     const std::string whole = vxh::test::read_file(p);
                                     vxh::test::write_file(p, whole.substr(0, whole.size() / 2));
                                 }},
                      BrokenCase{"a_folder", [](const fs::path& p) { fs::create_directory(p); }}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

} // namespace
