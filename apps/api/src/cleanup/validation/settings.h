#pragma once
// What a mode says about checking its rewrites: its formatting (the checks read the four switches
// lists, remove_fillers, self_corrections and spoken_punctuation) and how strictly a polished span
// is validated. Both are the mode store's own records.
#include "cleanup/modes/records.h"

namespace cleanup::validation {

using Formatting = cleanup::modes::Formatting;
using PolishCheck = cleanup::modes::PolishCheck;

}  // namespace cleanup::validation
