// How the server's message codes (ERR_MSG) are taken.
//
// A code sent for one request is either a notice, which the subscription passes on while its
// stream keeps running, or an error that ends the request: the server stops serving that
// request id, so the stream ends after delivering it. Notices are the informational families
//   2100-2169  warnings (farm status, account data unsubscribed, ...)
//   1100-1102  connectivity lost / restored
//   300, 310   cancel of an id the server no longer knows
//   316, 317   depth halted / depth reset (clear the book, the stream goes on)
//   10090, 10091, 10167  partly subscribed / delayed data shown, data keeps flowing
// and every other code ends the request (200, 309, 320-322, 354, 10089, 10092, 10168, 10197,
// and codes we have never seen: a request the server may have dropped must not look alive).
#pragma once

namespace quillmere::tws {

bool is_notice_code(int code);

// Codes produced by this client itself, never sent by a server.
inline constexpr int kCouldNotConnect = 502;
inline constexpr int kNotConnected = 504;

// The client-id rejection sent during the handshake.
inline constexpr int kClientIdInUse = 326;

}  // namespace quillmere::tws
