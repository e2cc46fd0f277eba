// Run operations whose sources have not landed in this tree yet.
#include "runs.hpp"

namespace quillmere {

tl::expected<tui::TuiAction, Error> run_symbol_direct(const RunEnvironment&, const Args&,
                                                      const std::string&) {
  return tl::make_unexpected(Error{"the direct broker feed is not available in this build", {}});
}

}  // namespace quillmere
