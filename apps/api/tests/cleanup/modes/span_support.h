#pragma once
// Builders of spans for the processing tests.
#include "cleanup/modes/processing.h"

#include <string>

namespace span_test {

inline cleanup::modes::processing::Span spoken(std::string text) { return {std::move(text), false}; }
inline providers::ModelSelection model(std::string name) { return {providers::ProviderId::openai, std::move(name)}; }
inline cleanup::modes::processing::Span kept(std::string text) { return {std::move(text), true}; }

}  // namespace span_test
