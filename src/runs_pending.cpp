// Run operations whose sources have not landed in this tree yet.
#include "runs.hpp"

namespace quillmere {

tl::expected<tui::TuiAction, Error> run_symbol_quic(const RunEnvironment&, const std::string&,
                                                    const std::string&, const Args&) {
  return tl::make_unexpected(Error{"the QUIC relay client is not available in this build", {}});
}

}  // namespace quillmere
