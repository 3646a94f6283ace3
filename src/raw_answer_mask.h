// SPDX-License-Identifier: MIT
// The raw text of an answer that could not be parsed, masked for the debug log.
#ifndef KOVA_SRC_RAW_ANSWER_MASK_H
#define KOVA_SRC_RAW_ANSWER_MASK_H

#include <cstddef>

#include "secret_memory.h"

namespace kova {

// The longest part of an unparsable answer that the debug log shows.
inline constexpr size_t kLoggedAnswerSize = 1024;

// The first kLoggedAnswerSize bytes of an answer that could not be parsed,
// followed by "\u2026" when it is longer, for the debug log. The value of
// every member that the JSON reader would take as "key" is masked, however
// its name is written (escapes) and whatever comments surround its colon:
// the text may still carry a key (a truncated answer, or one the reader had
// no memory left to parse). The text is wiped when the result goes out of
// scope.
WipedString RawAnswerForLog(const char *text, size_t length);

}  // namespace kova

#endif  // KOVA_SRC_RAW_ANSWER_MASK_H
