// The error that ends the program: a message and the causes it wraps, outermost first.
#pragma once

#include <string>
#include <vector>

namespace quillmere {

struct Error {
  std::string message;
  std::vector<std::string> causes;
};

// "Error: {message}" with a "Caused by:" section when there are causes, ending in a line feed.
std::string format_fatal(const Error& error);

}  // namespace quillmere
