// Reading the failure of a call in a test.
#pragma once

#include <string>

#include "core/errors.hpp"

namespace support {

// Runs fn and returns the message of the errors::Error it throws ("" when it throws none).
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const errors::Error& error) {
    return error.message();
  }
  return "";
}

}  // namespace support
