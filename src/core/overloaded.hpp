// A visitor made of lambdas, one per alternative, for std::visit. A visitor without a catch-all
// lambda makes the compiler name any alternative that has no branch of its own.
#pragma once

namespace quillmere {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace quillmere
