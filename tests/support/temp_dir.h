#pragma once
// Small helpers shared by the tests: a temporary folder that removes itself and a
// capture of what is written to std::cout.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace vxh::test {

// A fresh, empty folder below the system's temporary folder, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / name as a UTF-8 text, the form the services take.
    std::string str(const std::string& name = {}) const;

private:
    std::filesystem::path path_;
};

// Writes data to a file (binary), creating missing parent folders; returns the path.
std::filesystem::path write_file(const std::filesystem::path& path, const std::string& data);
// The whole file as bytes; throws std::runtime_error when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

// Redirects std::cout into a buffer for its lifetime (code under test writes whole lines and flushes).
class CoutCapture {
public:
    CoutCapture();
    ~CoutCapture();
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    std::string str() const { return buffer_.str(); }
    // The captured text split at '\n' (a final line end gives no empty last line).
    std::vector<std::string> lines() const;

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// Runs the current directory change for a scope, restoring the old one afterwards.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path previous_;
};

} // namespace vxh::test
