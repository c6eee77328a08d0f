/*
 * Helpers for tests. TempDir makes a uniquely named folder in the system temp folder and removes
 * it with its contents when destroyed. write_file and read_file move whole files as raw bytes and
 * throw on failure. CoutCapture sends std::cout into a string buffer until it is destroyed, and
 * lines() splits that buffer into lines. ScopedCwd changes the working folder and restores it.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace vxh::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // The generator is seeded once per thread, so threads never share its state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / ("vxh-test-" + std::to_string(rng()));
        std::error_code ec;
        // create_directory returns false when the name is taken, so a clash simply tries another
        // random name; after 100 failed attempts the constructor throws.
        if (fs::create_directory(candidate, ec)) {
            // Symlinked temp folders (macOS /tmp) would confuse path comparisons in tests.
            path_ = fs::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder in " + base.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; give the owner rights back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        // Symlinks are skipped so that no permissions are changed on folders outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // Only error codes are used here, because a throwing destructor would end the program; on
    // failure the folder is left behind.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::str(const std::string& name) const {
    return name.empty() ? path_.string() : (path_ / name).string();
}

fs::path write_file(const fs::path& path, const std::string& data) {
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    return path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// From here on, cout writes into buffer_; the old buffer is kept so the destructor can put it
// back.
CoutCapture::CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}

CoutCapture::~CoutCapture() {
    std::cout.rdbuf(previous_);
}

std::vector<std::string> CoutCapture::lines() const {
    std::vector<std::string> out;
    const std::string text = buffer_.str();
    std::size_t start = 0;
    // For example, "a\nb\n" and "a\nb" both give {"a","b"}, since no empty last line is added,
    // while "\n" gives {""}.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

ScopedCwd::ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

} // namespace vxh::test
