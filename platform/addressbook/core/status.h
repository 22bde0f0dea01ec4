// Outcome of a store operation: a code and a one-line message.
//
// Codes 1001..1014 are those of the address book error domain; the wrapper
// hands them on in an NSError. Codes from 2000 on are the store's own; the
// wrapper maps kInvalidArgument to NSInvalidArgumentException and the rest to
// a NO / nil answer with the message on standard error or in the NSError.
#pragma once

#include <string>
#include <utility>

namespace ab {

enum ErrorCode : int {
  kOK = 0,
  kAddRecordsError = 1001,               // adding a record that is already in a book
  kRemoveRecordsError = 1002,            // removing a record that is not in the book
  kPropertyValueValidationError = 1012,  // value of the wrong type (or none)
  kPropertyUnsupportedBySourceError = 1013,  // property not in the schema
  kPropertyReadOnlyError = 1014,         // UID, Creation, Modification
  kInvalidArgument = 2001,               // bad comparison / conjunction / type code
  kInvalidOperation = 2002,              // membership rule, record not in a book, ...
  kStorageError = 2003,                  // SQLite failed while saving or loading
  kOpenError = 2004,                     // the database file cannot be used
};

struct Status {
  int code = kOK;
  std::string message;

  Status() = default;
  Status(int c, std::string m) : code(c), message(std::move(m)) {}
  static Status ok() { return {}; }
  bool isOk() const { return code == kOK; }
  explicit operator bool() const { return code == kOK; }
};

}  // namespace ab
