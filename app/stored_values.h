#pragma once
// How the windows read the JSON values of the data file and the web API's answers: as the number
// they stand for, as a member of GameStatus, and as the text a label or console line shows.

#include "Class/cache_manager.h"
#include "app/game_status.h"

#include <optional>
#include <string>

namespace vxh::app {

// The number a value stands for: a number as it is and, where booleans_count, true and false as
// 1 and 0; nothing for anything else (null, a text, an array, an object).
std::optional<double> number_of(const json& value, bool booleans_count);

// A stored "game_status" value as a member of GameStatus, or nullopt for anything else
// (2, null, a text, a fraction, true/false).
std::optional<GameStatus> as_game_status(const json& value);

// Whether a flag stands for `number`; true and false count as 1 and 0.
bool numerically_equal(const json& value, int number);

// A value as the labels and console lines show it: a text as it is, null as "None",
// true/false as "True"/"False", anything else in its JSON form.
std::string value_text(const json& value);

} // namespace vxh::app
