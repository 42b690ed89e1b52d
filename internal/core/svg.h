#pragma once
// Screening of uploaded SVG images: one streaming pass of a strict XML
// parser that refuses scripts, event handlers, foreign content, outside
// links and entity tricks. It is a refusal list; an accepted image is still
// served with a sandboxing content security policy and nosniff.

#include <string_view>

namespace kestramar::core {

// Whether the SVG image `bytes` passes every screening rule.
bool safeSVG(std::string_view bytes);

}  // namespace kestramar::core
