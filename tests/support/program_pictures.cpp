/*
 * Copies the source tree's img/ folder into img/ beside the running program, building sub-folders
 * as it goes. The source tree comes from VXH_SOURCE_DIR, or else from three folders above this
 * file. Each file is first written under a name ending in .part and the process id, then renamed
 * onto its target, so a reader never sees a half-written picture.
 */
#include "program_pictures.h"

#include "platform/api_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vxh::test {

namespace fs = std::filesystem;

void install_pictures_beside_program() {
    const char* env = std::getenv("VXH_SOURCE_DIR");
    // Without the runner's setting: the source tree this file was compiled from.
    const fs::path source_dir =
        (env != nullptr && *env != '\0') ? fs::path(env) : fs::path(__FILE__).parent_path().parent_path().parent_path();
    const fs::path from = source_dir / "img";
    if (!fs::is_directory(from)) {
        throw std::runtime_error("no pictures in " + from.string());
    }
    const fs::path to = fs::path(program_dir()) / "img";
    // The process id keeps part names apart when several test programs copy into the same img/ at
    // once.
    const std::string suffix = ".part" + std::to_string(::getpid());
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / fs::relative(entry.path(), from);
        if (entry.is_directory()) {
            fs::create_directories(target);
            continue;
        }
        fs::create_directories(target.parent_path());
        const fs::path part = target.string() + suffix;
        fs::copy_file(entry.path(), part, fs::copy_options::overwrite_existing);
        fs::rename(part, target);
    }
}

} // namespace vxh::test
