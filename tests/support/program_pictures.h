#pragma once
// The windows load their pictures from img/ beside the running program. Test programs live in the
// build tree, so this puts a copy of the source tree's img/ (found through VXH_SOURCE_DIR) beside
// the test program (without VXH_SOURCE_DIR: the source tree this helper was compiled from). Safe
// when several test programs do it at once: each file is copied to a private name first and then
// renamed into place.

namespace vxh::test {

// Throws std::runtime_error when the source tree holds no img/ folder.
void install_pictures_beside_program();

} // namespace vxh::test
