#pragma once
// A file system that refuses locks (NFS without its lock service, some FUSE and network file
// systems), played through platform/file_lock's seam: while a RefusedLocks lives, every lock that
// this process takes there fails with its error. POSIX only, as flock is.

#include "platform/file_lock.h"

#include <atomic>
#include <cerrno>
#include <ostream>

namespace vxh::test {

// The errors by which a file system refuses flock altogether, one row each.
struct LockRefusal {
    const char* name;
    int error;
};
inline void PrintTo(const LockRefusal& refusal, std::ostream* os) {
    *os << refusal.name;
}
inline constexpr LockRefusal kLockRefusals[] = {
    {"NoLocksAvailable", ENOLCK},
    {"NotSupported", EOPNOTSUPP},
    {"NotImplemented", ENOSYS},
};

class RefusedLocks {
public:
    explicit RefusedLocks(int error) : previous_(install(error)) {}
    ~RefusedLocks() {
        vxh::replace_lock_call(previous_);
        refusal().store(0);
    }
    RefusedLocks(const RefusedLocks&) = delete;
    RefusedLocks& operator=(const RefusedLocks&) = delete;

private:
    static std::atomic<int>& refusal() {
        static std::atomic<int> error{0};
        return error;
    }
    static int refuse(int, int) {
        errno = refusal().load();
        return -1;
    }
    static vxh::LockCall install(int error) {
        refusal().store(error);
        return vxh::replace_lock_call(&refuse);
    }

    vxh::LockCall previous_;
};

} // namespace vxh::test
