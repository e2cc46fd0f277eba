// The replay's own keys, read only while a recording plays and no dialog is open, and its
// place in the header.
#pragma once

#include <string>

#include "model/replay_control.hpp"
#include "term/keys.hpp"

namespace quillmere::tui {

// Space pauses and resumes, ">" and "<" double and halve the speed. True when the key was one
// of these (and is then used up).
bool replay_key(ReplayControl& replay, const term::KeyEvent& key);

// "REPLAY 14:32:05.120 x2", with PAUSED or END as the replay stands.
std::string replay_text(const ReplayControl& replay);

}  // namespace quillmere::tui
