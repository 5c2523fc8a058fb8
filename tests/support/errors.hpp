// Reading the failure of a call in a test.
#pragma once

#include <exception>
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

// Runs fn and returns the whole chain of what it throws (each std::exception's message with its
// causes, errors::full_chain), "" when it throws nothing.
template <class F>
std::string failure_chain(F&& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    return errors::full_chain(error);
  }
  return "";
}

}  // namespace support
