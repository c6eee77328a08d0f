#include "platform/archive_reader.h"

#include "platform/utf8_locale.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vxh {

namespace {

namespace fs = std::filesystem;

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string error_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

[[noreturn]] void fail(archive* a, const std::string& context) {
    throw std::runtime_error(context.empty() ? error_text(a) : context + ": " + error_text(a));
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

const char* entry_name(archive_entry* e) {
    const char* name = archive_entry_pathname_utf8(e);
    if (!name)
        name = archive_entry_pathname(e);
    return name ? name : "";
}

void copy_data(archive* in, archive* out, const std::string& member) {
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return;
        if (r < ARCHIVE_WARN)
            fail(in, member);
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
            fail(out, member);
    }
}

} // namespace

void extract_7z_archive(const std::string& archive_path, const std::string& destination_folder) {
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

#if defined(_WIN32)
    const int opened = archive_read_open_filename_w(in.get(), from_utf8(archive_path).c_str(), 64 * 1024);
#else
    const int opened = archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024);
#endif
    if (opened != ARCHIVE_OK)
        fail(in.get(), "");

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            fail(in.get(), "");

        const std::string name = entry_name(entry);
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
        archive_entry_set_pathname_utf8(entry, to_utf8(destination / member).c_str());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            fail(out.get(), name);
        if (kind == AE_IFREG)
            copy_data(in.get(), out.get(), name);
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            fail(out.get(), name);
    }
    // Closing the disk writer applies the folders' deferred times; a failure there is a failure.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        fail(out.get(), "");
    archive_read_close(in.get());
}

} // namespace vxh
