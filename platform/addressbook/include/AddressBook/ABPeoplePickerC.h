// The people picker: a window in which the user browses the book's groups
// and people and picks names and values of one property. C interface.
//
// A picker (ABPickerRef) is a platform object: ABPickerCreate hands the
// caller one reference, given back with CFRelease. Every ABPickerCopy...
// function hands its result to the caller (CFRelease it); everything else
// answered is borrowed. NULL pickers and arguments are ignored: functions do
// nothing and answer 0, false or NULL. All functions are thread-safe.
//
// The picker's columns:
// - Groups: the book's groups (ABAddressBook sharedAddressBook, in the book's
//   order), below an "all people" row. The user chooses the group(s) whose
//   people are listed; no group chosen means the "all people" row.
// - Names: the book's people, in the book's order, that are direct members of
//   a chosen group (every person when none is chosen) and that match the
//   search field (the text occurs, ignoring case, in the first name, last
//   name, nickname, organization or an e-mail address).
// - Values: for each selected person, the entries of the person's value of
//   the displayed property.
//
// Properties: the list of properties the value column can display, empty at
// first. Only multi-value person properties (kABEmailProperty,
// kABPhoneProperty, kABAddressProperty, ...) are taken. The displayed
// property is one of them: the first one added until another is chosen
// (setting a displayed property not in the list adds it); removing the
// displayed property displays the first one left (or none). Column titles:
// the title set for a property, else its localised name
// (ABLocalizedPropertyOrLabel) while it is in the list; NULL otherwise.
//
// Attributes (ABPickerGetAttributes / ABPickerChangeAttributes(set, clear);
// set wins over clear for a bit in both) govern the selection, which always
// obeys them (changing an attribute trims the selection at once):
// - kABPickerAllowMultipleSelection (8): more than one group chosen and more
//   than one name selected; without it, at most one of each (the first).
// - kABPickerAllowGroupSelection (4): the chosen groups count as selected
//   (ABPickerCopySelectedGroups, and first in ABPickerCopySelectedRecords);
//   without it groups only choose what the name column lists, and nothing
//   answers them as selected.
// - kABPickerSingleValueSelection (1), kABPickerMultipleValueSelection (2):
//   values can be selected only with one of them; with bit 1 alone, at most
//   one value per selected person. Default attributes:
//   kABPickerSingleValueSelection.
// The selection is also kept consistent with the columns: selected names are
// listed names (a name no longer listed, through a group choice or the
// search field, is deselected), selected values belong to selected people
// and to the displayed property (choosing another displayed property clears
// the value selection).
//
// Selected values (ABPickerCopySelectedValues) are the values of the selected
// entries (strings, dictionaries for an address, dates), in the order of the
// selected people and, for each, the order of the entries; selected records
// are the selected groups (when group selection is allowed) followed by the
// selected people, in the order they were selected.
//
// Frame: origin x, origin y, width, height, as set (default 0, 0, 600, 400).
// The picker starts hidden.
//
// The window: when a display is there (DISPLAY or WAYLAND_DISPLAY set), a
// shown picker is a real window on it (GTK 3, drawn on the main thread
// while the main run loop runs; see docs/picker.md), placed by the frame in
// screen coordinates. It shows the model and acts through the ABPickerUser...
// functions below, so the mouse and the keyboard send the same events; a
// programmatic change shows in it and sends nothing. Moving or resizing the
// window sets the frame; closing it hides the picker. Without a display the
// picker is the model alone.
//
// Events: the picker sends what the user does (the ABPickerUser... functions
// below, which act as the user would on the window) as Carbon events of
// class kEventClassABPeoplePicker ('abpp') to its delegate, the event target
// set with ABPickerSetDelegate, synchronously on the acting thread with no
// lock held. An action sends an event only for what it changed, in the order
// displayed property (4), group choice (1), name selection (2), value
// selection (3), then the double click (5, 6). The programmatic calls
// (ABPickerSelect..., ABPickerDeselect..., ABPickerSetDisplayedProperty, ...)
// send nothing. The picker keeps a reference to its delegate.
//
// Name mapping: the C functions keep the platform's names and C linkage;
// persons, groups and records are the framework's objects.
#pragma once

#include <AddressBook/ABGroup.h>
#include <AddressBook/ABPerson.h>
#include <Carbon/Carbon.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFString.h>

class XKT_EXPORT __ABPicker : public NSObject {
 protected:
  __ABPicker() = default;
  ~__ABPicker() override = default;
};
typedef __ABPicker* ABPickerRef;

typedef OptionBits ABPickerAttributes;
enum : ABPickerAttributes {
  kABPickerSingleValueSelection = 1 << 0,
  kABPickerMultipleValueSelection = 1 << 1,
  kABPickerAllowGroupSelection = 1 << 2,
  kABPickerAllowMultipleSelection = 1 << 3,
};

// The picker's events.
enum : UInt32 {
  kEventClassABPeoplePicker = 0x61627070,  // 'abpp'
};
enum : UInt32 {
  kEventABPeoplePickerGroupSelectionChanged = 1,
  kEventABPeoplePickerNameSelectionChanged = 2,
  kEventABPeoplePickerValueSelectionChanged = 3,
  kEventABPeoplePickerDisplayedPropertyChanged = 4,
  kEventABPeoplePickerGroupDoubleClicked = 5,
  kEventABPeoplePickerNameDoubleClicked = 6,
};

extern "C" {

// A new hidden picker with no delegate, owned by the caller (CFRelease).
XKT_EXPORT ABPickerRef ABPickerCreate(void);

XKT_EXPORT void ABPickerSetFrame(ABPickerRef picker, const HIRect* frame);
// Zeros for a NULL picker.
XKT_EXPORT void ABPickerGetFrame(ABPickerRef picker, HIRect* frame);
XKT_EXPORT void ABPickerSetVisibility(ABPickerRef picker, bool visible);
XKT_EXPORT bool ABPickerIsVisible(ABPickerRef picker);

XKT_EXPORT ABPickerAttributes ABPickerGetAttributes(ABPickerRef picker);
XKT_EXPORT void ABPickerChangeAttributes(ABPickerRef picker, ABPickerAttributes attributesToSet,
                                         ABPickerAttributes attributesToClear);

// Properties of the value column (see above).
XKT_EXPORT void ABPickerAddProperty(ABPickerRef picker, CFStringRef property);
XKT_EXPORT void ABPickerRemoveProperty(ABPickerRef picker, CFStringRef property);
// A CFArray of CFStrings, in the order added.
XKT_EXPORT CFArrayRef ABPickerCopyProperties(ABPickerRef picker);
// A NULL title removes the title set for the property.
XKT_EXPORT void ABPickerSetColumnTitle(ABPickerRef picker, CFStringRef title, CFStringRef property);
XKT_EXPORT CFStringRef ABPickerCopyColumnTitle(ABPickerRef picker, CFStringRef property);
XKT_EXPORT void ABPickerSetDisplayedProperty(ABPickerRef picker, CFStringRef property);
// NULL when no property is displayed.
XKT_EXPORT CFStringRef ABPickerCopyDisplayedProperty(ABPickerRef picker);

// The selection (never NULL for a picker; empty arrays when nothing is
// selected). Groups: ABGroup objects; records: ABGroup and ABPerson objects;
// identifiers: the multi-value identifiers (CFStrings) of the person's
// selected values; values: the selected values.
XKT_EXPORT CFArrayRef ABPickerCopySelectedGroups(ABPickerRef picker);
XKT_EXPORT CFArrayRef ABPickerCopySelectedRecords(ABPickerRef picker);
XKT_EXPORT CFArrayRef ABPickerCopySelectedIdentifiers(ABPickerRef picker, ABPerson* person);
XKT_EXPORT CFArrayRef ABPickerCopySelectedValues(ABPickerRef picker);

// Selecting: extend adds to the selection, otherwise the selection of that
// column is replaced (without kABPickerAllowMultipleSelection, or for a
// single value per person, extending replaces). A group of the book is
// chosen in the group column; a person must be listed in the name column; an
// identifier must name an entry of the displayed property's value of a
// selected person. Anything else is ignored. ABPickerSelectRecord takes a
// person or a group.
XKT_EXPORT void ABPickerSelectGroup(ABPickerRef picker, ABGroup* group, bool extendSelection);
XKT_EXPORT void ABPickerSelectRecord(ABPickerRef picker, ABRecord* record, bool extendSelection);
XKT_EXPORT void ABPickerSelectIdentifier(ABPickerRef picker, ABPerson* person,
                                         CFStringRef identifier, bool extendSelection);
XKT_EXPORT void ABPickerDeselectGroup(ABPickerRef picker, ABGroup* group);
XKT_EXPORT void ABPickerDeselectRecord(ABPickerRef picker, ABRecord* record);
XKT_EXPORT void ABPickerDeselectIdentifier(ABPickerRef picker, ABPerson* person,
                                           CFStringRef identifier);
// Clears the group choice (the "all people" row), the names and the values.
XKT_EXPORT void ABPickerDeselectAll(ABPickerRef picker);

// Empties the search field (the names it hid are listed again).
XKT_EXPORT void ABPickerClearSearchField(ABPickerRef picker);
// Opens the first selected person (else the first selected group) in the
// address book application: the URL "addressbook://<unique id>?edit" or
// "addressbook://<unique id>" through NSWorkspace, the ':' of the unique id
// written "%3A" (a bare ':' would make an invalid port). Nothing when
// nothing is selected.
XKT_EXPORT void ABPickerEditInAddressBook(ABPickerRef picker);
XKT_EXPORT void ABPickerSelectInAddressBook(ABPickerRef picker);

// The event target the picker sends its events to (NULL: none). The picker
// keeps a reference to it.
XKT_EXPORT void ABPickerSetDelegate(ABPickerRef picker, EventTargetRef delegate);
// Borrowed; NULL when none.
XKT_EXPORT EventTargetRef ABPickerGetDelegate(ABPickerRef picker);

// ---- What the window shows (for the window and for tests) ----

// The group column's groups (ABGroup, without the "all people" row), the
// name column's people (ABPerson), and the search field's text (never NULL).
XKT_EXPORT CFArrayRef ABPickerCopyGroupColumn(ABPickerRef picker);
XKT_EXPORT CFArrayRef ABPickerCopyNameColumn(ABPickerRef picker);
// The groups chosen in the group column (ABGroup, in the order chosen; empty
// for the "all people" row), whether or not group selection is allowed.
XKT_EXPORT CFArrayRef ABPickerCopyChosenGroups(ABPickerRef picker);
XKT_EXPORT CFStringRef ABPickerCopySearchText(ABPickerRef picker);

// ---- The user's actions (each sends the events of what it changed) ----

// A click on a group row; NULL is the "all people" row. With extend (a
// command-click) and kABPickerAllowMultipleSelection, the group is added to
// or removed from the chosen groups; otherwise it becomes the only one.
XKT_EXPORT void ABPickerUserChooseGroup(ABPickerRef picker, ABGroup* group, bool extend);
// Clicks on listed names (ABPerson objects; unlisted ones are ignored):
// without extend the names become the selection (the first one only without
// kABPickerAllowMultipleSelection); with extend and that attribute, each is
// added or, when selected, removed. An empty array without extend clears
// the name selection.
XKT_EXPORT void ABPickerUserChooseNames(ABPickerRef picker, CFArrayRef people, bool extend);
// A click on a value of a selected person (the entry with that identifier):
// without extend it becomes the only selected value; with extend and
// kABPickerMultipleValueSelection it is added or removed; with extend and
// single value selection it replaces that person's value. Ignored while no
// value selection is allowed.
XKT_EXPORT void ABPickerUserChooseValue(ABPickerRef picker, ABPerson* person,
                                        CFStringRef identifier, bool extend);
// A double click: chooses the row as a plain click does, then sends the
// double-click event. Ignored for a group not in the book or a name not
// listed.
XKT_EXPORT void ABPickerUserDoubleClickGroup(ABPickerRef picker, ABGroup* group);
XKT_EXPORT void ABPickerUserDoubleClickName(ABPickerRef picker, ABPerson* person);
// Replaces the search field's text (NULL: empty).
XKT_EXPORT void ABPickerUserTypeSearch(ABPickerRef picker, CFStringRef text);
// Chooses one of the picker's properties in the value column's menu (a
// property not in the list is ignored).
XKT_EXPORT void ABPickerUserSetDisplayedProperty(ABPickerRef picker, CFStringRef property);

}  // extern "C"
