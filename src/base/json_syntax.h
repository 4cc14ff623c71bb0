#pragma once
// The JSON grammar checked on its own, before any value is built: the text comes from peers and
// files we do not control, so its depth is bounded and no parser exception ever has to be caught
// for a syntax fault.
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace velto::base::json {

// Deeper nesting fails. No message or file of ours nests more than a few levels; the bound keeps
// every consumer that walks a value recursively well inside a thread's stack.
inline constexpr std::size_t kMaxDepth = 512;

// Ok when text is exactly one JSON value (with optional white space around it) nested at most
// kMaxDepth deep. Numbers are checked for their form only: one out of range is valid syntax and
// fails only where it is read as a number.
Status CheckSyntax(std::string_view text);

}  // namespace velto::base::json
