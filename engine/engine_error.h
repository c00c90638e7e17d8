// EQUIRAMEngineError: the one exception type of the engine. It carries the
// 16-bit engine code, the platform's and the socket layer's last error values
// and the nine context texts of the error context at the moment of raising.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "support/database_error.h"

namespace quiram {

// The nine context texts of an error, in the order the engine keeps them.
// Callers name only the texts that apply:
//   Engine().RaiseError(QUIRAM_TABLEOPEN, {.table = "customer"});
struct ErrorContext {
  std::string server{};
  std::string user{};
  std::string database{};
  std::string table{};
  std::string field{};
  std::string index{};
  std::string info{};
  std::string procedure{};
  std::string event{};
};

class EQUIRAMEngineError : public EDatabaseError {
 public:
  EQUIRAMEngineError(uint16_t code, const std::string& message, const ErrorContext& context,
                     int32_t os_error_code, int32_t socket_error_code);

  uint16_t ErrorCode;
  int32_t OSErrorCode;
  int32_t SocketErrorCode;
  std::string ErrorServer;
  std::string ErrorUserName;
  std::string ErrorDatabaseName;
  std::string ErrorTableName;
  std::string ErrorFieldName;
  std::string ErrorIndexName;
  std::string ErrorInfo;
  std::string ErrorProcedureName;
  std::string ErrorEventName;

  // The composed text without the "QUIRAM Engine Error # <code> " prefix.
  const std::string& MessageText() const { return message_text_; }

 private:
  std::string message_text_;
};

// The prefix every engine error message starts with.
inline constexpr const char* kEngineErrorPrefix = "QUIRAM Engine Error # ";

// The ErrorCode of an engine error; QUIRAM_OSUNKNOWN (11047) for anything else.
uint16_t ErrorCodeOf(const std::exception& error);

}  // namespace quiram
