/*
 * Checks a code against two inclusive ranges, then a short list; a code found in neither is no
 * notice.
 */
#include "broker/tws/codes.hpp"

namespace quillmere::tws {

bool is_notice_code(int code) {
  if (code >= 2100 && code <= 2169) return true;
  if (code >= 1100 && code <= 1102) return true;
  switch (code) {
    case 300:
    case 310:
    case 316:
    case 317:
    case 10090:
    case 10091:
    case 10167:
      return true;
    default:
      return false;
  }
}

}  // namespace quillmere::tws
