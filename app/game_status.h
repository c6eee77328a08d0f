#pragma once
// The installed game's state, stored as a plain number under "game_status".

namespace vxh::app {

// A plain enum so that stored integers compare equal to members; 2 is no member.
enum GameStatus : int {
    GAME_NOT_INSTALLED = 0,
    UPDATE_AVAILABLE = 1,
    GAME_INSTALLED = 3,
    RESET_REQUIRED = 4,
};

} // namespace vxh::app
