// A recording played as a data source: the same channels as a relay client, filled through the
// same decode, sequence check and dispatch, paced by the recorded receive times.
#pragma once

#include <memory>

#include "core/async.hpp"
#include "model/replay_control.hpp"
#include "record/format.hpp"
#include "relay/channels.hpp"

namespace quillmere::record {

// Returns at once. `connected` is set while the file plays. At the end (clean or cut off) the
// control's `end` is set and the channels close; the screen keeps what it has.
RelayChannels replay_subscribe(Executor ex, Reader reader, SharedReplay control,
                               ShutdownReceiver shutdown);

}  // namespace quillmere::record
