// The simulator encodes its envelopes with the same MessagePack writer as the viewer's
// recordings, so both always pick the shortest encoding of each value, as the relay does.
#pragma once

#include "record/msgpack_writer.hpp"

namespace quillmere::sim {

using record::MsgpackWriter;

}  // namespace quillmere::sim
