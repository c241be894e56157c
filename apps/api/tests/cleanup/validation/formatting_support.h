#pragma once
// The four switches of a mode's formatting that the checks read, set one by one; the rest of the
// formatting keeps its defaults.
#include "cleanup/validation/settings.h"

namespace validation_test {

inline cleanup::validation::Formatting flags(bool lists, bool remove_fillers, bool self_corrections,
                                             bool spoken_punctuation) {
    cleanup::validation::Formatting formatting;
    formatting.lists = lists;
    formatting.remove_fillers = remove_fillers;
    formatting.self_corrections = self_corrections;
    formatting.spoken_punctuation = spoken_punctuation;
    return formatting;
}

// Every switch off: the checks allow no rewrite beyond punctuation, white space and case.
inline const cleanup::validation::Formatting plain = flags(false, false, false, false);

}  // namespace validation_test
