// The lock between launchers: whoever holds it first keeps it, whether the other holder is this
// process or another one, and a holder that dies (even by SIGKILL) leaves the lock free.

#include "platform/file_lock.h"

#include "support/forked_child.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vxh::FileLock;
using vxh::test::ForkedChild;
using vxh::test::TempDir;

class FileLockTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path lock_file = tmp.path() / "Vexhollow.lock";
};

TEST_F(FileLockTest, SecondHolderInTheSameProcessIsRefusedUntilTheFirstLetsGo) {
    std::optional<FileLock> first = FileLock::try_lock(lock_file);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(FileLock::try_lock(lock_file).has_value());

    // Moving the lock keeps it held.
    FileLock moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(FileLock::try_lock(lock_file).has_value());

    // Letting go removes the file: nothing is left in the folder.
    moved.release();
    EXPECT_FALSE(fs::exists(lock_file));
    EXPECT_TRUE(FileLock::try_lock(lock_file).has_value());
}

// Each row ends the holding process its own way; the lock is free afterwards every time.
struct EndCase {
    const char* name;
    bool killed; // SIGKILL while holding, else a normal exit without releasing
};

class FileLockOtherProcess : public FileLockTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(FileLockOtherProcess, IsRefusedWhileItHoldsAndFreedWhenItEnds) {
    const bool killed = GetParam().killed;
    ForkedChild holder([&](const ForkedChild::Side& child) {
        std::optional<FileLock> lock = FileLock::try_lock(lock_file);
        if (!lock) {
            _exit(3);
        }
        child.ready();
        child.wait_for_go();
        _exit(0); // still holding: no destructor runs
    });
    ASSERT_TRUE(holder.wait_ready());

    EXPECT_FALSE(FileLock::try_lock(lock_file).has_value());

    if (killed) {
        holder.kill_now();
    } else {
        holder.go();
        EXPECT_EQ(holder.wait(), 0);
    }
    // The file it left is taken over, and goes when the new holder lets go.
    EXPECT_TRUE(fs::exists(lock_file));
    EXPECT_TRUE(FileLock::try_lock(lock_file).has_value());
    EXPECT_FALSE(fs::exists(lock_file));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileLockOtherProcess,
                         ::testing::Values(EndCase{"KilledWhileHolding", true}, EndCase{"ExitsWhileHolding", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileLockTest, AFolderThatIsNotThereIsAnError) {
    EXPECT_THROW(FileLock::try_lock(tmp.path() / "missing" / "x.lock"), fs::filesystem_error);
}

// The lock file lies in the install folder, which another user may be able to write to: a link
// planted in its place is not followed, so the launcher neither makes nor locks the file it names
// (as root, say, /etc/nologin), and its release does not remove the link.
struct PlantedLinkCase {
    const char* name;
    bool target_exists;
};

void PrintTo(const PlantedLinkCase& c, std::ostream* os) {
    *os << c.name;
}

class FileLockPlantedLink : public FileLockTest, public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(FileLockPlantedLink, IsNotFollowed) {
    const fs::path target = tmp.path() / "elsewhere" / "target";
    fs::create_directories(target.parent_path());
    if (GetParam().target_exists) {
        std::ofstream(target) << "kept";
    }
    fs::create_symlink(target, lock_file);

    std::optional<FileLock> lock;
    EXPECT_THROW(lock = FileLock::try_lock(lock_file), fs::filesystem_error);
    lock.reset();

    EXPECT_EQ(fs::exists(target), GetParam().target_exists) << "the link was followed";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(lock_file))) << "the release removed the planted link";
}

INSTANTIATE_TEST_SUITE_P(Cases, FileLockPlantedLink,
                         ::testing::Values(PlantedLinkCase{"Dangling", false}, PlantedLinkCase{"ToAFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
