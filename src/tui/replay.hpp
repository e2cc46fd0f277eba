// The replay's own keys, read only while a recording plays and no dialog is open.
#pragma once

#include "model/replay_control.hpp"
#include "term/keys.hpp"

namespace quillmere::tui {

// Space pauses and resumes, ">" and "<" double and halve the speed. True when the key was one
// of these (and is then used up).
bool replay_key(ReplayControl& replay, const term::KeyEvent& key);

}  // namespace quillmere::tui
