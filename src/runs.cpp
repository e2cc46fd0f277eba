/*
 * Answers every run request with an error, using neither of its arguments.
 */
#include "runs.hpp"

namespace quillmere {

tl::expected<tui::TuiAction, Error> run_symbol(Executor, const app::RunRequest&) {
  return tl::make_unexpected(Error{"the terminal interface is not available in this build", {}});
}

}  // namespace quillmere
