// Stands between the plug-in and a few of the platform's picker functions:
// the program defines them, so the plug-in's references bind here first;
// each records its call and forwards to the framework's own function, unless
// the test asked for another answer.
#pragma once

#include <AddressBook/AddressBook.h>

#include <optional>
#include <vector>

namespace spy {

struct AttributeChange {
  ABPickerRef picker;
  ABPickerAttributes set;
  ABPickerAttributes clear;
};

struct State {
  std::vector<AttributeChange> attributeChanges;
  int frameReads = 0;
  int frameWrites = 0;
  // When set, ABPickerCopySelectedValues answers (a copy of) these.
  std::optional<std::vector<Ref<NSObject>>> selectedValues;
  // When true, the selection copies raise an NSException.
  bool raiseInCopies = false;
};

State& state();
void reset();

}  // namespace spy
