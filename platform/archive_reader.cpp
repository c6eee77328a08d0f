#include "platform/archive_reader.h"

#include "platform/human_text.h"
#include "platform/utf8_locale.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace vxh {

namespace {

namespace fs = std::filesystem;

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// The 7z reader gives up on some reads past the end of a cut file without a word.
std::string read_error_text(archive* in) {
    const char* text = archive_error_string(in);
    return text ? text : "the archive is truncated or damaged";
}

// The disk writer's text names the step ("Write failed"); the system's reason says why.
std::string write_error_text(archive* out) {
    const char* text = archive_error_string(out);
    std::string message = text ? text : "cannot write to the disk";
    if (const int code = archive_errno(out); code > 0) {
        const std::string reason = std::generic_category().message(code);
        if (message.find(reason) == std::string::npos)
            message += ": " + reason;
    }
    return message;
}

[[noreturn]] void fail(const std::string& context, const std::string& text) {
    throw std::runtime_error(context.empty() ? text : context + ": " + text);
}

[[noreturn]] void fail_read(archive* in, const std::string& context) {
    fail(context, read_error_text(in));
}

[[noreturn]] void fail_write(archive* out, const std::string& context) {
    fail(context, write_error_text(out));
}

void stop_point(const std::stop_token& stop) {
    if (stop.stop_requested())
        throw ExtractionStopped();
}

fs::path from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string to_utf8(const fs::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

// True when a member path would leave the destination once joined to it.
bool escapes(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
        return true;
    for (const fs::path& part : relative) {
        if (part == "..")
            return true;
    }
    return false;
}

// A link target is followed from the link's own folder, on the disk rather than on the text: "a/.."
// is the parent of whatever a links to, which may be the destination's own parent. So ".." may only
// lead the target, climbing the link's own folders (real folders: nothing is written through a link),
// and never above the destination; the names after it each stay below the destination (a name that
// is itself a link was checked by this same rule).
bool link_escapes(const fs::path& member, const fs::path& target) {
    if (target.empty() || target.has_root_name() || target.has_root_directory())
        return true;
    std::size_t folders = 0; // between the destination and the link
    for (const fs::path& part : member) {
        if (!part.empty() && part != ".")
            ++folders;
    }
    --folders; // the link itself; member is never empty or "." here
    bool after_name = false;
    for (const fs::path& part : target) {
        if (part.empty() || part == ".")
            continue;
        if (part != "..") {
            after_name = true;
        } else if (after_name || folders == 0) {
            return true;
        } else {
            --folders;
        }
    }
    return false;
}

// Printable ASCII as it is, every other byte as \xNN.
std::string escaped(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    return out;
}

// The member's name as UTF-8. A name that has none fails, shown escaped where the reader kept its
// bytes; a 7z name that is not valid UTF-16 is kept by no one, so its place in the archive is told.
std::string entry_name(archive_entry* e, const std::string& previous) {
    if (const char* name = archive_entry_pathname_utf8(e))
        return name;
    const char* raw = archive_entry_pathname(e);
    if (raw)
        throw std::runtime_error("a member name is not valid UTF-8: \"" + escaped(raw) + "\"");
    throw std::runtime_error(
        "a member name is not valid UTF-8 (" +
        (previous.empty() ? std::string("the first member") : "the member after '" + previous + "'") + ")");
}

// Any status but OK fails: the reader's warning carries a checksum mismatch, the disk writer's a
// failed or short write (a full disk).
// Counts the data written and tells the caller's progress report of it.
struct ByteCount {
    const ExtractionProgress& report;
    std::uintmax_t total = 0;
    std::uintmax_t done = 0;

    void add(std::size_t bytes) {
        done += bytes;
        if (report)
            report(done, total);
    }
};

void copy_data(archive* in, archive* out, const std::string& member, const std::stop_token& stop, ByteCount& count) {
    for (;;) {
        stop_point(stop);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return;
        if (r != ARCHIVE_OK)
            fail_read(in, member);
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
            fail_write(out, member);
        count.add(size);
    }
}

// Opens the archive file for reading; the path is UTF-8, which Windows wants as wide characters.
int open_archive_file(archive* in, const std::string& archive_path) {
#if defined(_WIN32)
    return archive_read_open_filename_w(in, from_utf8(archive_path).c_str(), 64 * 1024);
#else
    return archive_read_open_filename(in, archive_path.c_str(), 64 * 1024);
#endif
}

// The bytes the members' data take, as the headers tell: the 7z reader reads every size from the
// header at the archive's end and skips data it is not asked for without decoding it. A link's
// target is data, though, which the reader decodes (with what comes before it) to give the link;
// past a link, sizes would cost decoding, so the pass ends there and answers nothing.
std::optional<std::uintmax_t> unpacked_size(const std::string& archive_path) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    if (!in)
        return std::nullopt;
    archive_read_support_format_7zip(in.get());
    const int opened = open_archive_file(in.get(), archive_path);
    if (opened != ARCHIVE_OK)
        return std::nullopt;
    std::uintmax_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            return total;
        if (r != ARCHIVE_OK || archive_entry_filetype(entry) == AE_IFLNK)
            return std::nullopt; // the extraction itself tells what is wrong
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            total += static_cast<std::uintmax_t>(archive_entry_size(entry));
    }
}

// Free bytes for an unprivileged writer on the volume that will hold folder (which may not exist yet).
std::optional<std::uintmax_t> free_bytes(fs::path folder) {
    std::error_code ec;
    while (!fs::exists(folder, ec) && folder.has_relative_path())
        folder = folder.parent_path();
    const fs::space_info space = fs::space(folder, ec);
    if (ec)
        return std::nullopt;
    return space.available;
}

} // namespace

void extract_7z_archive(const std::string& archive_path, const std::string& destination_folder, std::stop_token stop,
                        const ExtractionProgress& progress) {
    // Links inside the destination's own path are resolved first: the symlink guard below
    // checks every folder of each written path, the destination's included.
    const fs::path destination = fs::weakly_canonical(fs::absolute(from_utf8(destination_folder)));

    // Declared before the archive objects so it outlives them.
    detail::ScopedUtf8Locale utf8_names;
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out)
        throw std::runtime_error("cannot create the archive reader");
    archive_read_support_format_7zip(in.get());

    // Member paths are joined to the destination below, so the absolute-path refusal is done
    // by escapes() before the join; libarchive still refuses ".." and writes through links.
    const int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
    archive_write_disk_set_options(out.get(), flags);
    archive_write_disk_set_standard_lookup(out.get());

    const int opened = open_archive_file(in.get(), archive_path);
    if (opened != ARCHIVE_OK)
        fail_read(in.get(), "");

    // A disk that cannot hold the members is known before anything is written.
    ByteCount count{progress};
    if (const std::optional<std::uintmax_t> needed = unpacked_size(archive_path)) {
        count.total = *needed;
        const std::optional<std::uintmax_t> available = free_bytes(destination);
        if (available && *needed > *available) {
            throw std::runtime_error("not enough free space in '" + to_utf8(destination) +
                                     "': the archive unpacks to " + byte_count_text(static_cast<double>(*needed)) +
                                     ", " + byte_count_text(static_cast<double>(*available)) + " are free");
        }
    }

    std::string previous;
    for (;;) {
        stop_point(stop);
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        // A warning here is a header the reader could not fully read (a name it cannot convert).
        if (r < ARCHIVE_WARN || (r == ARCHIVE_WARN && archive_entry_pathname_utf8(entry) != nullptr))
            fail_read(in.get(), "");

        const std::string name = entry_name(entry, previous);
        previous = name;
        const fs::path raw = from_utf8(name);
        const fs::path member = raw.lexically_normal();
        if (escapes(raw) || escapes(member))
            throw std::runtime_error("refusing member outside the destination: " + name);
        if (member == ".") {
            // "./" names the destination itself: nothing to create, anything else would replace it.
            if (archive_entry_filetype(entry) == AE_IFDIR)
                continue;
            throw std::runtime_error("refusing member outside the destination: " + name);
        }
        // The 7z reader makes no hard links. One would be made without following its target, so a
        // link to a relative symlink would carry that symlink's target into another folder: refused.
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_hardlink_utf8(entry) != nullptr)
            throw std::runtime_error("refusing hard link: " + name);
        const auto kind = archive_entry_filetype(entry);
        // A 7z member may carry any kind in its Unix mode: a game needs no device node or pipe.
        if (kind != AE_IFREG && kind != AE_IFDIR && kind != AE_IFLNK)
            throw std::runtime_error("refusing member that is not a file, a folder or a link: " + name);
        if (kind == AE_IFLNK) {
            const char* target = archive_entry_symlink_utf8(entry);
            if (!target)
                target = archive_entry_symlink(entry);
            if (!target || link_escapes(member, from_utf8(target)))
                throw std::runtime_error("refusing link that points outside the destination: " + name);
        }
        const fs::path target = destination / member;
        archive_entry_set_pathname_utf8(entry, to_utf8(target).c_str());

        // A warning from the header and the entry's end concerns times and permissions, which
        // a file system may not keep; the data's own failures are failures.
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            fail_write(out.get(), name);
        if (kind != AE_IFREG) {
            if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
                fail_write(out.get(), name);
            continue;
        }
        try {
            copy_data(in.get(), out.get(), name, stop, count);
            if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
                fail_write(out.get(), name);
        } catch (...) {
            // A member cut short or unverified must not look whole: its file goes (closed first).
            out.reset();
            std::error_code ec;
            fs::remove(target, ec);
            throw;
        }
    }
    // Closing the disk writer applies the folders' deferred times; a failure there is a failure.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        fail_write(out.get(), "");
    archive_read_close(in.get());
}

} // namespace vxh
