/*
 * Tests the 7z writer and extractor together. First come round trips of files, folders, links and
 * empty or binary members; then parameterized cases for hostile member paths, broken inputs,
 * damaged member data, a disk that fills up, and stop requests. Archives are written with
 * write_7z_archive inside a TempDir, and the damaged ones are made by editing the written bytes.
 * extract_7z_archive must then either reproduce the entries or throw, and each failure case checks
 * what is left on disk. tree and unsafe_entries take snapshots before and after, so only entries
 * that newly appeared are judged.
 */
#include "platform/archive_reader.h"
#include "platform/archive_writer.h"
#include "support/damaged_archive.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vxh::ArchiveEntry;
using vxh::extract_7z_archive;
using vxh::write_7z_archive;
using vxh::test::TempDir;
using Type = ArchiveEntry::Type;

// These builders fill ArchiveEntry in the order path, data, type, link target. Only file carries
// data and only link carries a target.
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
    // recursive_directory_iterator does not follow directory links by default, so a link leading
    // outside is listed as one entry and its target's contents are not.
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives deterministic pseudo-random bytes from a linear congruential step, keeping the top byte of
// each state. The data barely compresses and is the same on every run.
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
    // 700 KiB plus 17 bytes (716817), so the last read block is a partial one.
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

    // The explicit length of 10 keeps the embedded NUL and the bytes after it, which a plain
    // literal would cut off.
    EXPECT_EQ(vxh::test::read_file(dest / "VXH/Game.exe"), std::string("MZ\x90\0binary", 10));
    EXPECT_EQ(vxh::test::read_file(dest / "VXH/data/big.bin"), big);
    EXPECT_EQ(fs::file_size(dest / "VXH/data/empty.txt"), 0u);
    // A u8 path, so the UTF-8 member name is compared as the same name on disk.
    EXPECT_EQ(vxh::test::read_file(dest / fs::path(u8"VXH/data/été.txt")), "utf-8 name");
    ASSERT_TRUE(fs::is_symlink(dest / "VXH/current"));
    EXPECT_EQ(fs::read_symlink(dest / "VXH/current"), "data");
    // Reading through the link checks that "../Game.exe", taken from VXH/data, reaches
    // VXH/Game.exe.
    EXPECT_EQ(vxh::test::read_file(dest / "VXH/data/up"), std::string("MZ\x90\0binary", 10));

    // A second extraction over the first replaces the files.
    write_7z_archive(archive, {file("VXH/Game.exe", "v2")});
    // Only Game.exe is checked after the second extraction; the second archive holds just that
    // member.
    extract_7z_archive(archive, dest.string());
    EXPECT_EQ(vxh::test::read_file(dest / "VXH/Game.exe"), "v2");
}

TEST(ArchiveRoundTrip, RelativeDestinationIsBelowTheWorkingDirectory) {
    TempDir tmp;
    write_7z_archive(tmp.str("a.7z"), {file("x.txt", "x")});
    fs::create_directory(tmp.path() / "cwd");
    vxh::test::ScopedCwd cwd(tmp.path() / "cwd");
    // "sub" does not exist, yet the ".." must cancel it so that the files land in cwd/dest.
    extract_7z_archive(tmp.str("a.7z"), "sub/../dest");
    EXPECT_EQ(vxh::test::read_file(tmp.path() / "cwd/dest/x.txt"), "x");
}

TEST(ArchiveRoundTrip, DestinationBehindASymlinkWorks) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "alias");
    write_7z_archive(tmp.str("a.7z"), {file("d/x.txt", "x")});
    // The destination's parent is a directory link; the files must end up in the real folder it
    // leads to.
    extract_7z_archive(tmp.str("a.7z"), (tmp.path() / "alias" / "dest").string());
    EXPECT_EQ(vxh::test::read_file(tmp.path() / "real/dest/d/x.txt"), "x");
}

TEST(ArchiveRoundTrip, StoredArchiveKeepsItsBytesUncompressed) {
    TempDir tmp;
    const std::string body(300000, 'z');
    write_7z_archive(tmp.str("a.7z"), {file("VXH/a.bin", body)}, vxh::ArchiveCompression::store);
    // 300000 identical bytes would shrink greatly if compressed, so a file larger than the body
    // shows they were stored, with headers added.
    EXPECT_GT(fs::file_size(tmp.path() / "a.7z"), body.size()); // nothing was squeezed
    extract_7z_archive(tmp.str("a.7z"), tmp.str("out"));
    EXPECT_EQ(vxh::test::read_file(tmp.path() / "out/VXH/a.bin"), body);
}

TEST(ArchiveWriter, FailsOnAnUnwritablePath) {
    TempDir tmp;
    // The missing parent folders are not created for the archive file; the write throws instead.
    EXPECT_THROW(write_7z_archive(tmp.str("missing/folder/a.7z"), {file("x", "x")}), std::runtime_error);
}

TEST(ArchiveRoundTrip, AFileMemberReplacesALinkInsteadOfWritingThroughIt) {
    TempDir tmp;
    vxh::test::write_file(tmp.path() / "outside/target.txt", "keep");
    fs::create_directories(tmp.path() / "dest");
    // dest/link leads to a file outside dest. Extraction must replace the link itself, and the
    // outside file must still read "keep".
    fs::create_symlink(tmp.path() / "outside/target.txt", tmp.path() / "dest/link");
    write_7z_archive(tmp.str("a.7z"), {file("link", "new")});
    extract_7z_archive(tmp.str("a.7z"), tmp.str("dest"));
    EXPECT_EQ(vxh::test::read_file(tmp.path() / "outside/target.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "dest/link"));
    EXPECT_EQ(vxh::test::read_file(tmp.path() / "dest/link"), "new");
}

// Entries below dest that are neither files nor folders nor links leading to a place below dest.
std::vector<std::string> unsafe_entries(const fs::path& dest) {
    // canonical needs dest to exist. Its components form the prefix that every link target is
    // compared against.
    const fs::path root = fs::canonical(dest);
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        const std::string name = e.path().lexically_relative(dest).generic_string();
        const fs::file_status status = e.symlink_status();
        if (fs::is_symlink(status)) {
            // weakly_canonical follows chains of links and accepts a missing tail, so a dangling
            // link still gets a resolved path to compare.
            const fs::path resolved = fs::weakly_canonical(e.path());
            // If mismatch stops before the end of root, the resolved path does not begin with
            // every component of root, so the link leads outside.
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

    // Both snapshots come after prepare, so an unsafe link that the case put there beforehand is
    // not counted against the extraction.
    const auto before = tree(root);
    const auto unsafe_before = unsafe_entries(root / "dest");
    // Every hostile case must throw, even one where skipping the bad member quietly would keep the
    // disk unharmed.
    EXPECT_THROW(extract_7z_archive(archive.string(), (root / "dest").string()), std::runtime_error);

    // Only entries below dest may have appeared.
    for (const std::string& entry : tree(root)) {
        if (std::find(before.begin(), before.end(), entry) == before.end()) {
            // A new entry counts as inside only if its relative path begins with "dest/".
            EXPECT_EQ(entry.rfind("dest/", 0), 0u) << "written outside the destination: " << entry;
        }
    }
    // Checked directly as well: anything written into outside through a link must not exist.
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
                        // The link is made first, then a member whose path runs through it;
                        // extraction must not write into the link's target.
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
                        // Each link alone stays inside dest, but "up" resolves through "here" to
                        // dest's parent.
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
    const char* says = nullptr; // part of the text, where it matters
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
        const std::string text = e.what();
        // The text must be non-empty and more specific than the generic "unknown archive error".
        EXPECT_NE(text, "");
        EXPECT_EQ(text.find("unknown archive error"), std::string::npos) << text;
        if (GetParam().says) {
            EXPECT_NE(text.find(GetParam().says), std::string::npos) << text;
        }
    }
}

// Writes a two-member archive to p and returns only its leading share of bytes; the caller writes
// those back over p. For example, 0.5 of an N-byte file keeps floor(N × 0.5) bytes.
std::string truncated_to(const fs::path& p, double share) {
    write_7z_archive(p.string(), {file("VXH/a.bin", patterned(200000)), file("VXH/b.bin", patterned(100000))});
    const std::string whole = vxh::test::read_file(p);
    return whole.substr(0, static_cast<std::size_t>(static_cast<double>(whole.size()) * share));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BrokenArchive,
    ::testing::Values(BrokenCase{"missing_file", [](const fs::path&) {}},
                      BrokenCase{"not_an_archive",
                                 [](const fs::path& p) { vxh::test::write_file(p, "this is plain text, not 7z\n"); }},
                      BrokenCase{"empty_file", [](const fs::path& p) { vxh::test::write_file(p, ""); }},
                      BrokenCase{"truncated", [](const fs::path& p) { vxh::test::write_file(p, truncated_to(p, 0.5)); },
                                 "truncated or damaged"},
                      BrokenCase{"truncated_to_its_first_block",
                                 [](const fs::path& p) { vxh::test::write_file(p, truncated_to(p, 0.01)); },
                                 "truncated or damaged"},
                      BrokenCase{"member_name_not_unicode",
                                 [](const fs::path& p) {
                                     // Stored, so the name bytes appear unchanged in the file and
                                     // the "QQ" marker can be found and replaced. The expected
                                     // text identifies the bad member by the one before it.
                                     write_7z_archive(p.string(), {file("VXH/a.txt", "a"), file("VXH/bQQ.txt", "b")},
                                                      vxh::ArchiveCompression::store);
                                     vxh::test::write_file(
                                         p, vxh::test::with_unpaired_surrogate_in_name(vxh::test::read_file(p), "QQ"));
                                 },
                                 "name is not valid UTF-8 (the member after 'VXH/a.txt')"},
                      BrokenCase{"a_folder", [](const fs::path& p) { fs::create_directory(p); }}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// ---- Damaged member data: the library's warning is a failure

// The member whose data fails is not left behind looking whole, and nothing after it is extracted.
struct DamagedCase {
    const char* name;
    vxh::ArchiveCompression compression;
    const char* failing_member; // a solid compressed stream fails where its decoder reads ahead
    const char* says;
};
void PrintTo(const DamagedCase& c, std::ostream* os) {
    *os << c.name;
}

class DamagedArchive : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedArchive, FailsAtTheDamagedMemberAndLeavesItOut) {
    TempDir tmp;
    const std::string data = patterned(200000);
    write_7z_archive(tmp.str("good.7z"),
                     {file("VXH/first.txt", "first"), file("VXH/a.bin", data), file("VXH/z.txt", "after")},
                     GetParam().compression);
    const std::string whole = vxh::test::read_file(tmp.path() / "good.7z");
    // Stored data is found as it is; compressed data is hit in its middle.
    const std::string damaged = GetParam().compression == vxh::ArchiveCompression::store
                                    ? vxh::test::with_flipped_member_byte(whole, data)
                                    : vxh::test::with_flipped_member_byte(whole, whole.substr(32, 100000));
    vxh::test::write_file(tmp.path() / "damaged.7z", damaged);

    const fs::path dest = tmp.path() / "dest";
    try {
        extract_7z_archive(tmp.str("damaged.7z"), dest.string());
        ADD_FAILURE() << "a damaged archive was extracted";
    } catch (const std::runtime_error& e) {
        // The message must begin with the failing member's path followed by ": ".
        EXPECT_EQ(std::string(e.what()).rfind(std::string(GetParam().failing_member) + ": ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
    }
    // Members before the failing one are whole; it and those after it are not there.
    bool reached = false;
    // Walks the members in archive order. From the failing one on, none may exist. Only
    // VXH/first.txt can come before the failing member, hence the fixed "first".
    for (const char* member : {"VXH/first.txt", "VXH/a.bin", "VXH/z.txt"}) {
        reached = reached || std::string(member) == GetParam().failing_member;
        if (reached) {
            EXPECT_FALSE(fs::exists(dest / member)) << member;
        } else {
            EXPECT_EQ(vxh::test::read_file(dest / member), "first") << member;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Members, DamagedArchive,
                         ::testing::Values(DamagedCase{"checksum_mismatch_in_stored_data",
                                                       vxh::ArchiveCompression::store, "VXH/a.bin", "bad CRC"},
                                           DamagedCase{"corrupt_compressed_stream", vxh::ArchiveCompression::fast_lzma,
                                                       "VXH/first.txt", "ecompress"}),
                         [](const ::testing::TestParamInfo<DamagedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- A disk that fills up: a tmpfs in a private mount namespace

// What the extraction on the small disk came to: its error text ("" when it went through) and
// the files it left, with their sizes.
struct SmallDiskOutcome {
    std::string error;
    std::vector<std::pair<std::string, std::uintmax_t>> files;
};

// The first line is the error text; each later line is a name and a size. Names are read as tokens
// without spaces, which fits the names used here. Sorting makes the result independent of the
// listing order.
SmallDiskOutcome parse_outcome(const std::string& report) {
    std::istringstream in(report);
    SmallDiskOutcome outcome;
    std::getline(in, outcome.error);
    std::string name;
    std::uintmax_t size = 0;
    while (in >> name >> size) {
        outcome.files.emplace_back(name, size);
    }
    std::sort(outcome.files.begin(), outcome.files.end());
    return outcome;
}

struct DiskFullCase {
    const char* name;
    std::uintmax_t disk_bytes;
    std::function<std::vector<ArchiveEntry>()> members;
    const char* says;
};
void PrintTo(const DiskFullCase& c, std::ostream* os) {
    *os << c.name;
}

class DiskFull : public ::testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFull, FailsWithTheReasonAndGoesNoFurther) {
    TempDir tmp;
    const DiskFullCase& c = GetParam();
    const std::vector<ArchiveEntry> members = c.members();
    write_7z_archive(tmp.str("game.7z"), members, vxh::ArchiveCompression::store);
    const fs::path disk = tmp.path() / "disk";
    const vxh::test::SmallDiskRun run = vxh::test::run_on_small_disk(disk, c.disk_bytes, [&] {
        std::string report;
        try {
            extract_7z_archive(tmp.str("game.7z"), (disk / "dest").string());
        } catch (const std::exception& e) {
            report = e.what();
        }
        report += "\n";
        std::error_code ec;
        // The error_code form keeps a failing listing from throwing inside the run. Each path is
        // made relative to dest so it matches the member paths.
        for (auto it = fs::recursive_directory_iterator(disk, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file()) {
                report += it->path().lexically_relative(disk / "dest").generic_string() + " " +
                          std::to_string(it->file_size()) + "\n";
            }
        }
        return report;
    });
    if (run.unavailable) {
        GTEST_SKIP() << "no small disk here: " << *run.unavailable;
    }
    const SmallDiskOutcome outcome = parse_outcome(run.report);
    EXPECT_NE(outcome.error.find(c.says), std::string::npos) << run.report.substr(0, 2000);

    // What is on the disk is whole, and a leading run of the members: nothing after the failure.
    std::vector<std::pair<std::string, std::uintmax_t>> expected;
    // Takes the first k file members in archive order, where k is the number of files found. For
    // example, 250 files on disk out of 600 gives f0000 to f0249 at one byte each, so any gap or
    // partial file fails the comparison.
    for (const ArchiveEntry& m : members) {
        if (m.type == Type::file && expected.size() < outcome.files.size()) {
            expected.emplace_back(m.path, m.data.size());
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(outcome.files, expected);
    // Fewer files than members shows that the extraction really stopped short.
    EXPECT_LT(outcome.files.size(), members.size());
}

std::vector<ArchiveEntry> many_small_files(int count) {
    std::vector<ArchiveEntry> out;
    for (int i = 0; i < count; ++i) {
        // Adding 10000 and dropping the leading digit zero-pads to four digits (i = 7 gives
        // "0007"), so names sort in member order.
        const std::string n = std::to_string(10000 + i).substr(1);
        out.push_back(file("VXH/f" + n + ".txt", "x"));
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Disks, DiskFull,
    ::testing::Values(
        // The headers already tell that it cannot fit: refused before anything is written.
        DiskFullCase{
            "archive_larger_than_the_disk", 8u << 20,
            [] {
                // An 8 MiB disk against a 12 MiB member.
                return std::vector{file("VXH/Game.exe", "game"), file("VXH/big.bin", std::string(12u << 20, 'z'))};
            },
            "not enough free space"},
        // Each file takes a whole block: the sizes fit, the blocks do not.
        DiskFullCase{"blocks_fill_the_disk_midway", 1u << 20, [] { return many_small_files(600); },
                     "No space left on device"}),
    [](const ::testing::TestParamInfo<DiskFullCase>& info) { return std::string(info.param.name); });

// ---- Stop requests

// An archive of many members whose one big member takes a while to decode: incompressible data.
struct StopCase {
    const char* name;
    // Asks for the stop, at once or from a thread once the extraction has reached some point.
    std::function<std::thread(std::stop_source&, const fs::path& dest)> arrange;
    bool first_member_extracted;
};
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class ArchiveStop : public ::testing::TestWithParam<StopCase> {};

// Asks for the stop once path exists (a member has been opened for writing).
std::thread stop_when_written(std::stop_source& stop, fs::path path) {
    // stop is captured by reference, so the test joins this thread before its stop_source goes
    // away. The loop also ends once a stop is requested, so it cannot spin forever if the path
    // never appears.
    return std::thread([&stop, path] {
        std::error_code ec;
        while (!stop.stop_requested() && !fs::exists(path, ec)) {
            std::this_thread::yield();
        }
        stop.request_stop();
    });
}

// Built once: compressing incompressible data is slow, which is what makes decoding it take a while.
const std::string& slow_to_decode_archive() {
    // A function-local static is built once, even across test threads. Its TempDir is removed
    // after the bytes are read.
    static const std::string bytes = [] {
        TempDir tmp;
        write_7z_archive(tmp.str("game.7z"),
                         {file("VXH/first.txt", "first"), file("VXH/big.bin", vxh::test::random_bytes(2u << 20)),
                          file("VXH/last.txt", "last")});
        return vxh::test::read_file(tmp.path() / "game.7z");
    }();
    return bytes;
}

TEST_P(ArchiveStop, EndsWhereItIsAndLeavesNoHalfMember) {
    TempDir tmp;
    vxh::test::write_file(tmp.path() / "game.7z", slow_to_decode_archive());
    const fs::path dest = tmp.path() / "dest";
    std::stop_source stop;
    std::thread asker = GetParam().arrange(stop, dest);
    EXPECT_THROW(extract_7z_archive(tmp.str("game.7z"), dest.string(), stop.get_token()), vxh::ExtractionStopped);
    // Requesting the stop again releases an asker thread that is still waiting for a path that
    // never appeared.
    stop.request_stop();
    if (asker.joinable()) {
        asker.join();
    }
    // Stopped before the start, nothing is written; stopped while big.bin is written, first.txt is
    // already whole.
    EXPECT_EQ(fs::exists(dest / "VXH/first.txt"), GetParam().first_member_extracted);
    EXPECT_FALSE(fs::exists(dest / "VXH/big.bin"));
    EXPECT_FALSE(fs::exists(dest / "VXH/last.txt"));
}

INSTANTIATE_TEST_SUITE_P(When, ArchiveStop,
                         ::testing::Values(StopCase{"asked_before_the_start",
                                                    [](std::stop_source& stop, const fs::path&) {
                                                        // A default-constructed thread is not joinable,
                                                        // which is why the test checks joinable before
                                                        // joining.
                                                        stop.request_stop();
                                                        return std::thread();
                                                    },
                                                    false},
                                           StopCase{"asked_while_a_member_is_written",
                                                    [](std::stop_source& stop, const fs::path& dest) {
                                                        return stop_when_written(stop, dest / "VXH/big.bin");
                                                    },
                                                    true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

} // namespace
