// Failures of the pairing code: one exception type carrying the English
// sentence that the pairing program reports to the user unchanged.
#pragma once

#include <stdexcept>
#include <string>

class PairingError : public std::runtime_error {
 public:
  explicit PairingError(const std::string& text) : std::runtime_error(text) {}
};

// The sentences more than one reader or codec raises.
inline constexpr char PAIRING_TEXT_INVALID[] = "The pairing message is invalid.";
inline constexpr char PAIRING_TEXT_NOT_AUTHENTIC[] = "The encrypted pairing message could not be authenticated.";

[[noreturn]] inline void pairing_fail(const char* text) { throw PairingError(text); }

// Throws a PairingError carrying `text` when `condition` is false.
inline void pairing_require(bool condition, const char* text) {
  if (!condition) pairing_fail(text);
}
