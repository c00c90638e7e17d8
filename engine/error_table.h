// The table of engine error codes: symbolic names, message texts and which
// context texts fill the "%s" placeholders of each text, in order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace quiram {

enum class ErrorContextItem : uint8_t {
  kServer,
  kDatabase,
  kTable,
  kField,
  kIndex,
  kInfo,
  kOSErrorCode,
};

struct ErrorTableEntry {
  uint16_t code;
  const char* name;  // empty for codes without a symbolic name
  const char* message;
  ErrorContextItem fill[3];
  uint8_t fill_count;

  constexpr ErrorTableEntry(uint16_t c, const char* n, const char* m,
                            std::initializer_list<ErrorContextItem> items)
      : code(c), name(n), message(m), fill{}, fill_count(0) {
    for (ErrorContextItem item : items) fill[fill_count++] = item;
  }
};

// The entry of a code, or nullptr when the code is not in the table.
const ErrorTableEntry* FindErrorEntry(uint16_t code);

// Every entry, in ascending code order.
std::span<const ErrorTableEntry> AllErrorEntries();

}  // namespace quiram
