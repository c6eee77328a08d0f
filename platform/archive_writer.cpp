/*
 * Writes a list of in-memory entries into a 7z file with libarchive: one header per entry,
 * followed by a file's bytes. Each member gets the current time and fixed permissions chosen by
 * its kind, and any libarchive failure becomes a runtime_error carrying the library's text. Paths
 * and kinds are passed through unchecked, so links, pipes and device nodes are written as given.
 */
#include "platform/archive_writer.h"

#include "platform/utf8_locale.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vxh {

namespace {

struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Reads the library's last error while the writer is still alive and copies it into the message,
// since the text belongs to a.
[[noreturn]] void fail(archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    throw std::runtime_error(what + ": " + (text ? text : "unknown libarchive error"));
}

} // namespace

void write_7z_archive(const std::string& archive_path, const std::vector<ArchiveEntry>& entries,
                      ArchiveCompression compression) {
    // Declared before the archive objects so it outlives them.
    detail::ScopedUtf8Locale utf8_names;
    std::unique_ptr<archive, WriteCloser> a(archive_write_new());
    if (!a)
        throw std::runtime_error("cannot create an archive writer");
    if (archive_write_set_format_7zip(a.get()) != ARCHIVE_OK)
        fail(a.get(), "7z format unavailable");
    // store turns compression off; any other value takes the fast_lzma branch at level 1.
    if (compression == ArchiveCompression::store) {
        if (archive_write_set_format_option(a.get(), "7zip", "compression", "store") != ARCHIVE_OK)
            fail(a.get(), "cannot switch compression off");
    } else if (archive_write_set_format_option(a.get(), "7zip", "compression-level", "1") != ARCHIVE_OK) {
        // Fast LZMA: archives are built at run time.
        fail(a.get(), "cannot set the compression level");
    }
#if defined(_WIN32)
    // The UTF-8 bytes are reinterpreted as char8_t so filesystem::path converts them to the wide
    // form the _w open call takes.
    const std::filesystem::path file(std::u8string(archive_path.begin(), archive_path.end()));
    const int opened = archive_write_open_filename_w(a.get(), file.c_str());
#else
    const int opened = archive_write_open_filename(a.get(), archive_path.c_str());
#endif
    if (opened != ARCHIVE_OK)
        fail(a.get(), "cannot open " + archive_path);

    // Taken once, so every member of one archive carries the same modification time.
    const std::time_t now = std::time(nullptr);
    for (const ArchiveEntry& item : entries) {
        std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
        archive_entry_set_pathname_utf8(e.get(), item.path.c_str());
        archive_entry_set_mtime(e.get(), now, 0);
        switch (item.type) {
        case ArchiveEntry::Type::file:
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_perm(e.get(), 0644);
            // The size is declared in the header before any data; the bytes written below must
            // match it exactly.
            archive_entry_set_size(e.get(), static_cast<la_int64_t>(item.data.size()));
            break;
        case ArchiveEntry::Type::directory:
            archive_entry_set_filetype(e.get(), AE_IFDIR);
            archive_entry_set_perm(e.get(), 0755);
            archive_entry_set_size(e.get(), 0);
            break;
        case ArchiveEntry::Type::symlink:
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_set_perm(e.get(), 0777);
            archive_entry_set_symlink_utf8(e.get(), item.link_target.c_str());
            archive_entry_set_size(e.get(), 0);
            break;
        case ArchiveEntry::Type::fifo:
            archive_entry_set_filetype(e.get(), AE_IFIFO);
            archive_entry_set_perm(e.get(), 0644);
            archive_entry_set_size(e.get(), 0);
            break;
        case ArchiveEntry::Type::char_device:
            archive_entry_set_filetype(e.get(), AE_IFCHR);
            archive_entry_set_perm(e.get(), 0666);
            archive_entry_set_size(e.get(), 0);
            break;
        }
        // Warnings pass; only results below ARCHIVE_WARN, such as ARCHIVE_FAILED or ARCHIVE_FATAL,
        // abort.
        if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN)
            fail(a.get(), "cannot add " + item.path);
        // An empty file needs no data call: its declared size is zero, so the header alone
        // completes it.
        if (item.type == ArchiveEntry::Type::file && !item.data.empty()) {
            const la_ssize_t n = archive_write_data(a.get(), item.data.data(), item.data.size());
            // A negative count is a library error; a short count would leave the member smaller
            // than its header says, so both fail.
            if (n < 0 || static_cast<size_t>(n) != item.data.size())
                fail(a.get(), "cannot write " + item.path);
        }
    }
    // The 7z writer puts its header at the end: only a clean close gives a readable file.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        fail(a.get(), "cannot finish " + archive_path);
}

} // namespace vxh
