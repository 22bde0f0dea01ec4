// The people picker's window: a GTK 3 view of the picker model (see
// AddressBook/ABPeoplePickerC.h and docs/picker.md). Built as PickerWindow.so
// inside the framework bundle and loaded by the model the first time a
// picker is shown while a display is there, so that processes that never
// show a picker never load GTK.
//
// The window only shows the model: after every change of the picker (and
// of the book) it reads the columns, the selection, the search text and the
// displayed property through the C interface and sets its widgets from
// them. Real input never changes a widget's state directly: clicks and keys
// are turned into the picker's user actions (ABPickerUser...), which change
// the model and send the events, and the window then shows the result.
//
// Everything here runs on the main thread: the main run loop serves GLib's
// main context through a poll source.
#include <AddressBook/ABPeoplePickerC.h>
#include <AddressBook/AddressBook.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// ---- Reading the model --------------------------------------------------

// An owned CF object released at the end of the scope.
template <class T>
struct Owned {
  // May be null, for instance when a Copy function has nothing to give; the destructor then does
  // nothing.
  T ref;
  // Takes over the reference the caller holds and doesn't retain, so it fits the result of a Copy
  // function but not a borrowed pointer.
  explicit Owned(T r) : ref(r) {}
  ~Owned() {
    if (ref != nullptr) CFRelease(ref);
  }
  // A copy would release the same reference a second time, so copying is ruled out.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// These casts rely on CF and Foundation objects being the same objects here. No reference count
// changes, so the result lives as long as the argument does.
NSString* ns(CFStringRef s) { return static_cast<NSString*>(const_cast<__CFString*>(s)); }
NSArray* ns(CFArrayRef a) { return static_cast<NSArray*>(const_cast<__CFArray*>(a)); }
CFStringRef cf(NSString* s) { return s; }

std::string utf8(NSString* s) {
  if (s == nullptr) return {};
  // The text is copied into a std::string at once, so the result doesn't depend on the lifetime of
  // the string object or its buffer.
  const char* text = s->UTF8String();
  return text != nullptr ? std::string(text) : std::string();
}

// Turns one value of a multi-value into a single line: a string as it is, a dictionary through the
// book's address formatter, anything else by its description. Null gives an empty text.
std::string stringValue(id value) {
  if (value == nullptr) return {};
  if (value->isKindOfClass(NSString::class_())) return utf8(static_cast<NSString*>(value));
  if (value->isKindOfClass(NSDictionary::class_())) {
    // An address: its lines on one row.
    ABAddressBook* book = ABAddressBook::sharedAddressBook();
    NSAttributedString* text =
        book != nullptr ? book->formattedAddressFromDictionary(static_cast<NSDictionary*>(value)) : nullptr;
    // Without a shared book there is no formatter, and the address comes out empty.
    std::string line = text != nullptr ? utf8(text->string()) : std::string();
    std::string out;
    for (char c : line) {
      if (c == '\n') {
        // Line breaks become separators, so "1 Main St\nSpringfield" gives "1 Main St,
        // Springfield". Breaks before the first character are dropped, which keeps the row from
        // starting with a comma.
        if (!out.empty()) out += ", ";
      } else {
        out += c;
      }
    }
    return out;
  }
  return utf8(value->description());
}

std::string propertyString(ABRecord* record, NSString* property) {
  // A missing value and a value of another type both count as empty, so callers need to test just
  // for an empty text.
  id v = record->valueForProperty(property);
  return v != nullptr && v->isKindOfClass(NSString::class_()) ? utf8(static_cast<NSString*>(v))
                                                              : std::string();
}

// The one-line name of a record: a group's name; a company's organisation;
// a person's title, first, middle and last name and suffix in the person's
// (or the book's default) order.
std::string displayName(ABRecord* record) {
  if (record->isKindOfClass(ABGroup::class_())) return propertyString(record, kABGroupNameProperty);
  id flagsValue = record->valueForProperty(kABPersonFlags);
  // Missing or non-numeric flags count as 0, and the tests below then decide as for a record with
  // no flag set.
  const int flags = flagsValue != nullptr && flagsValue->isKindOfClass(NSNumber::class_())
                        ? static_cast<NSNumber*>(flagsValue)->intValue()
                        : 0;
  if ((flags & kABShowAsMask) != kABShowAsPerson) {
    return propertyString(record, kABOrganizationProperty);
  }
  int ordering = flags & kABNameOrderingMask;
  // The record's own ordering wins. The book is asked only when the record says "default", and
  // first name first is used when there is no book.
  if (ordering == kABDefaultNameOrdering) {
    ABAddressBook* book = ABAddressBook::sharedAddressBook();
    ordering = book != nullptr ? static_cast<int>(book->defaultNameOrdering()) : int(kABFirstNameFirst);
  }
  const bool lastFirst = ordering == kABLastNameFirst;
  std::string out;
  // Appends one part with a space before it unless it is the first; empty parts add nothing, so no
  // double spaces arise. Title "Dr", first "Ann" and last "Lee" give "Dr Ann Lee", or "Dr Lee Ann"
  // with the last name first.
  auto add = [&](NSString* property) {
    const std::string part = propertyString(record, property);
    if (part.empty()) return;
    if (!out.empty()) out += ' ';
    out += part;
  };
  add(kABTitleProperty);
  if (lastFirst) add(kABLastNameProperty);
  add(kABFirstNameProperty);
  add(kABMiddleNameProperty);
  if (!lastFirst) add(kABLastNameProperty);
  add(kABSuffixProperty);
  // A person without any name part is shown by the organisation, and "No Name" stands in when that
  // is empty too, so that the row can still be seen and clicked.
  if (out.empty()) out = propertyString(record, kABOrganizationProperty);
  return out.empty() ? std::string("No Name") : out;
}

std::string titleFor(ABPickerRef picker, NSString* property, const char* fallback) {
  // The title comes back as an owned copy; its text is taken out before Owned releases it at the
  // end of the function.
  Owned<CFStringRef> title(ABPickerCopyColumnTitle(picker, cf(property)));
  return title.ref != nullptr ? utf8(ns(title.ref)) : std::string(fallback);
}

// Turns an owned CF array into a vector of retained objects and releases the array, so the caller
// must not use or release it afterwards. The elements are cast without a check: T must be a type
// that really fits them. A null array gives an empty vector.
template <class T>
std::vector<Ref<T>> objects(CFArrayRef array) {
  std::vector<Ref<T>> out;
  if (array == nullptr) return out;
  // Each element is retained before the array goes, as the array may hold the last reference to
  // it.
  for (id o : *ns(array)) out.push_back(Ref<T>::retain(static_cast<T*>(o)));
  CFRelease(array);
  return out;
}

std::vector<Ref<NSString>> strings(CFArrayRef array) { return objects<NSString>(array); }

ABMultiValue* multiValue(ABPerson* person, NSString* property) {
  if (property == nullptr) return nullptr;
  id v = person->valueForProperty(property);
  // The result is borrowed from the person's record and not retained; null stands for a property
  // that is missing or isn't a multi-value.
  return v != nullptr && v->isKindOfClass(ABMultiValue::class_()) ? static_cast<ABMultiValue*>(v) : nullptr;
}

std::string labelText(NSString* label) {
  if (label == nullptr) return {};
  return utf8(ABLocalizedPropertyOrLabel(label));
}

// ---- The window ---------------------------------------------------------

// One row of the value column.
struct ValueRow {
  // Together these two name a value for the model. The row's index in valueRows equals its index
  // in the value column's store, which is how a click finds its person and identifier.
  Ref<ABPerson> person;
  Ref<NSString> identifier;
};

// A list column: its tree view, store and the texts and objects of its rows.
struct Column {
  GtkWidget* view = nullptr;
  GtkListStore* store = nullptr;
  // A copy of what the store shows, by row and then by cell. setRows compares new rows with it, so
  // the store must not be filled by another path.
  std::vector<std::vector<std::string>> texts;
  int anchor = -1;  // where a Shift-extended selection starts
};

// The state of one shown picker. groupRows, nameRows and valueRows run parallel to the rows of
// their columns: the input handlers take a row index from the view and look up the object there,
// so rows and objects must be replaced together, as refresh does.
struct Window {
  Ref<__ABPicker> picker;  // a shown window keeps its picker
  GtkWidget* top = nullptr;
  GtkWidget* search = nullptr;
  GtkWidget* chooser = nullptr;
  GtkWidget* cardImage = nullptr;
  GtkWidget* cardName = nullptr;
  GtkWidget* cardOrganization = nullptr;
  GtkWidget* cardDetails = nullptr;
  Column groups, names, values;
  std::vector<Ref<ABGroup>> groupRows;  // row 0 is "All", no group
  std::vector<Ref<ABPerson>> nameRows;
  std::vector<ValueRow> valueRows;
  // Holds the property identifiers followed by their labels, as last put into the chooser; refresh
  // compares against the whole list.
  std::vector<std::string> chooserIds;
  std::string cardFor;  // the unique id and state the card shows
  HIRect applied{{-1, -1}, {-1, -1}};  // the frame last given to the window
  // GTK emits its "changed" signals for changes made by code as well. While this is set, the
  // handlers return early, so that showing the model isn't taken for user input.
  bool updating = false;              // the window is being set from the model
};

std::map<ABPickerRef, std::unique_ptr<Window>>& windows() {
  // Allocated once and never deleted, so no window is torn down by static destructors at exit. The
  // key stays valid because the Window it leads to retains that picker.
  static auto* all = new std::map<ABPickerRef, std::unique_ptr<Window>>();
  return *all;
}

void refresh(Window& w);
void schedule(ABPickerRef picker);

// Runs a user action of the window with the picker kept alive, then shows
// the model as the action (and the script's handlers) left it.
template <class Action>
void act(Window& w, Action&& action) {
  // The action can lead to the picker being hidden, and its window may be the holder of the last
  // reference, so a reference of its own is taken first.
  Ref<__ABPicker> keep = w.picker;
  action(keep.get());
  // The window is looked up again instead of using w: if the main loop runs inside the action,
  // servePending may have destroyed it. For the same reason callers must not touch w after act
  // returns.
  auto it = windows().find(keep.get());
  if (it != windows().end()) refresh(*it->second);
}

// ---- Columns ----

Column& columnOf(Window& w, GtkWidget* view) {
  if (view == w.groups.view) return w.groups;
  if (view == w.names.view) return w.names;
  // The handlers using this are connected just to the three list views, so what is neither groups
  // nor names is the value column.
  return w.values;
}

int rowCount(const Column& c) { return static_cast<int>(c.texts.size()); }

// Puts the rows into the store when they differ from what it shows, keeping
// the keyboard cursor on the same row index.
void setRows(Column& c, std::vector<std::vector<std::string>> rows) {
  // Leaving an unchanged store alone avoids rebuilding the list, and with it losing the scroll
  // position and cursor, at every refresh.
  if (rows == c.texts) return;
  GtkTreePath* cursor = nullptr;
  gtk_tree_view_get_cursor(GTK_TREE_VIEW(c.view), &cursor, nullptr);
  // The cursor has to be read before the store is cleared, since clearing removes the row it is
  // on. -1 means there was none.
  int at = cursor != nullptr ? gtk_tree_path_get_indices(cursor)[0] : -1;
  if (cursor != nullptr) gtk_tree_path_free(cursor);
  gtk_list_store_clear(c.store);
  for (const auto& row : rows) {
    GtkTreeIter iter;
    gtk_list_store_append(c.store, &iter);
    for (size_t i = 0; i < row.size(); ++i) {
      gtk_list_store_set(c.store, &iter, static_cast<gint>(i), row[i].c_str(), -1);
    }
  }
  c.texts = std::move(rows);
  // An anchor past the new end would start a range at a row that no longer exists. One that still
  // fits stays on its index, whichever record is there now.
  if (c.anchor >= rowCount(c)) c.anchor = -1;
  // With the cursor on row 4 and 3 rows left it moves to row 2. With no rows left this gives -1,
  // and no cursor is set.
  if (at >= rowCount(c)) at = rowCount(c) - 1;
  if (at >= 0) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(at, -1);
    // Setting the cursor also selects its row. refresh calls setSelection after each setRows,
    // which puts the model's selection back.
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(c.view), path, nullptr, FALSE);
    gtk_tree_path_free(path);
  }
}

void setSelection(Column& c, const std::vector<int>& rows, bool multiple) {
  GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(c.view));
  // The mode must be set before the rows are selected: in single mode, selecting a second row
  // would drop the first.
  gtk_tree_selection_set_mode(sel, multiple ? GTK_SELECTION_MULTIPLE : GTK_SELECTION_SINGLE);
  // Rows selected earlier are cleared first; selecting a path in multiple mode adds to what is
  // there. Both steps emit "changed", so this belongs inside refresh, while updating is set.
  gtk_tree_selection_unselect_all(sel);
  for (int r : rows) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(r, -1);
    gtk_tree_selection_select_path(sel, path);
    gtk_tree_path_free(path);
  }
}

void setTitle(Column& c, int index, const std::string& title) {
  GtkTreeViewColumn* col = gtk_tree_view_get_column(GTK_TREE_VIEW(c.view), index);
  if (col != nullptr && title != gtk_tree_view_column_get_title(col)) {
    gtk_tree_view_column_set_title(col, title.c_str());
  }
}

// ---- Showing the model ----

void refreshCard(Window& w, ABPickerRef picker, ABPerson* person, const std::vector<Ref<NSString>>& properties) {
  std::string details;
  std::string name, organization, key;
  if (person != nullptr) {
    name = displayName(person);
    organization = propertyString(person, kABOrganizationProperty);
    for (const auto& property : properties) {
      // The card goes through the picker's properties, not just the displayed one, and skips those
      // for which this person has no values, so no title stands without lines below it.
      ABMultiValue* mv = multiValue(person, property.get());
      if (mv == nullptr || mv->count() == 0) continue;
      details += titleFor(picker, property.get(), utf8(ABLocalizedPropertyOrLabel(property.get())).c_str()) + "\n";
      for (NSUInteger i = 0; i < mv->count(); ++i) {
        // A property comes out as its title and then one indented line for each value, such as
        // "Phone" followed by "  home: 555 0100".
        details += "  " + labelText(mv->labelAtIndex(i)) + ": " + stringValue(mv->valueAtIndex(i)) + "\n";
      }
    }
    // Drops the last line break, which would otherwise add an empty line to the label.
    if (!details.empty()) details.pop_back();
    key = utf8(person->uniqueId());
  }
  gtk_label_set_text(GTK_LABEL(w.cardName), person != nullptr ? name.c_str() : "No one selected");
  gtk_label_set_text(GTK_LABEL(w.cardOrganization), organization.c_str());
  gtk_label_set_text(GTK_LABEL(w.cardDetails), details.c_str());
  NSData* image = person != nullptr ? person->imageData() : nullptr;
  // The person's id and the size of the image data, such as "X1:2048", or ":0" when no one is
  // selected. It decides whether the photo is decoded again; the labels above are set in any case.
  // The colon makes it differ from the empty initial value of cardFor, so the first refresh goes
  // on to the image.
  const std::string imageKey = key + ":" + std::to_string(image != nullptr ? image->length() : 0);
  if (imageKey == w.cardFor) return;
  w.cardFor = imageKey;
  GdkPixbuf* pixbuf = nullptr;
  if (image != nullptr && image->length() > 0) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Closing the loader tells it that the data is complete, so the picture is taken only after
    // both calls succeed.
    if (gdk_pixbuf_loader_write(loader, static_cast<const guchar*>(image->bytes()), image->length(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // This pixbuf belongs to the loader, so it must be scaled into a new one before the loader
      // is released below.
      GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader);
      if (full != nullptr) {
        const int wd = gdk_pixbuf_get_width(full), ht = gdk_pixbuf_get_height(full);
        // The longer side becomes 64 pixels: 128 by 64 is scaled by 0.5 to 64 by 32, and 32 by 16
        // is enlarged by 2 to the same size. A 1024 by 8 picture would get a height of 0, which
        // the lower limit of 1 prevents.
        const double scale = 64.0 / std::max(1, std::max(wd, ht));
        pixbuf = gdk_pixbuf_scale_simple(full, std::max(1, int(wd * scale)), std::max(1, int(ht * scale)),
                                         GDK_INTERP_BILINEAR);
      }
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (pixbuf != nullptr) {
    gtk_image_set_from_pixbuf(GTK_IMAGE(w.cardImage), pixbuf);
    // The image widget keeps a reference of its own, so the one from scaling is given up here.
    g_object_unref(pixbuf);
    gtk_widget_show(w.cardImage);
  } else {
    gtk_image_clear(GTK_IMAGE(w.cardImage));
    gtk_widget_hide(w.cardImage);
  }
}

// Sets the widgets from the model in an order that matters: the people selected in the name column
// decide the value rows, and the first of them fills the card. For each column the rows are set
// before the selection, because row indices mean nothing until the store holds the new rows.
void refresh(Window& w) {
  ABPickerRef picker = w.picker.get();
  // Collects the autoreleased strings and arrays made while reading, so that they don't pile up
  // between refreshes.
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  w.updating = true;

  HIRect frame;
  ABPickerGetFrame(picker, &frame);
  if (std::memcmp(&frame, &w.applied, sizeof frame) != 0) {
    // Recorded before the window is moved, so that the configure event reporting this same frame
    // is recognised in onConfigure and not sent back to the model.
    w.applied = frame;
    gtk_window_move(GTK_WINDOW(w.top), int(frame.origin.x), int(frame.origin.y));
    // GTK requires a positive size, so a frame without width or height still gives one pixel.
    gtk_window_resize(GTK_WINDOW(w.top), std::max(1, int(frame.size.width)), std::max(1, int(frame.size.height)));
  }

  const ABPickerAttributes attributes = ABPickerGetAttributes(picker);
  const bool multiple = (attributes & kABPickerAllowMultipleSelection) != 0;
  const bool multipleValues = (attributes & kABPickerMultipleValueSelection) != 0;

  // Search field.
  {
    Owned<CFStringRef> text(ABPickerCopySearchText(picker));
    const std::string want = utf8(ns(text.ref));
    // The entry is left alone when the text already matches; setting it again while the user types
    // would move the text cursor.
    if (want != gtk_entry_get_text(GTK_ENTRY(w.search))) gtk_entry_set_text(GTK_ENTRY(w.search), want.c_str());
  }

  // Groups.
  w.groupRows = objects<ABGroup>(ABPickerCopyGroupColumn(picker));
  // A null group at the front stands for "All", so the model's group at index 0 is shown in row 1.
  w.groupRows.insert(w.groupRows.begin(), Ref<ABGroup>());
  std::vector<std::vector<std::string>> rows;
  for (const auto& g : w.groupRows) rows.push_back({g ? displayName(g.get()) : std::string("All")});
  setRows(w.groups, std::move(rows));
  setTitle(w.groups, 0, titleFor(picker, kABGroupNameProperty, "Group"));
  {
    std::vector<int> chosen;
    const auto groups = objects<ABGroup>(ABPickerCopyChosenGroups(picker));
    // Starts at 1 to pass over the "All" row. Groups are matched by object identity, so the chosen
    // groups and the column must hand out the same objects.
    for (size_t i = 1; i < w.groupRows.size(); ++i) {
      for (const auto& g : groups) {
        if (g.get() == w.groupRows[i].get()) chosen.push_back(static_cast<int>(i));
      }
    }
    // No chosen group means that everyone is listed, which the view shows by selecting row 0.
    if (groups.empty()) chosen.push_back(0);
    setSelection(w.groups, chosen, multiple);
  }

  // Names.
  w.nameRows = objects<ABPerson>(ABPickerCopyNameColumn(picker));
  // The vector was moved from by setRows, so it is cleared to a known state before it is filled
  // again.
  rows.clear();
  for (const auto& p : w.nameRows) rows.push_back({displayName(p.get())});
  setRows(w.names, std::move(rows));
  setTitle(w.names, 0, "Name");
  std::vector<Ref<ABPerson>> selectedPeople;
  for (const auto& r : objects<ABRecord>(ABPickerCopySelectedRecords(picker))) {
    // The selected records may hold other kinds than people; those have no row in the name column
    // and no values to show.
    if (r->isKindOfClass(ABPerson::class_())) selectedPeople.push_back(Ref<ABPerson>::retain(static_cast<ABPerson*>(r.get())));
  }
  {
    std::vector<int> chosen;
    for (size_t i = 0; i < w.nameRows.size(); ++i) {
      for (const auto& p : selectedPeople) {
        if (p.get() == w.nameRows[i].get()) chosen.push_back(static_cast<int>(i));
      }
    }
    setSelection(w.names, chosen, multiple);
  }

  // Displayed property and its chooser.
  const auto properties = strings(ABPickerCopyProperties(picker));
  Owned<CFStringRef> displayed(ABPickerCopyDisplayedProperty(picker));
  {
    std::vector<std::string> ids;
    for (const auto& p : properties) ids.push_back(utf8(p.get()));
    std::vector<std::string> labels;
    for (const auto& p : properties) labels.push_back(titleFor(picker, p.get(), utf8(p.get()).c_str()));
    std::vector<std::string> key = ids;
    // The labels are part of the comparison, so a renamed column title rebuilds the chooser even
    // when the identifiers stay the same.
    key.insert(key.end(), labels.begin(), labels.end());
    if (key != w.chooserIds) {
      gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(w.chooser));
      for (size_t i = 0; i < ids.size(); ++i) {
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(w.chooser), ids[i].c_str(), labels[i].c_str());
      }
      w.chooserIds = key;
    }
    const std::string want = utf8(ns(displayed.ref));
    const gchar* have = gtk_combo_box_get_active_id(GTK_COMBO_BOX(w.chooser));
    // Without a displayed property nothing may be active in the chooser. This runs after the
    // rebuild above, which removes the active item along with the others.
    if (want.empty()) {
      gtk_combo_box_set_active(GTK_COMBO_BOX(w.chooser), -1);
    } else if (have == nullptr || want != have) {
      gtk_combo_box_set_active_id(GTK_COMBO_BOX(w.chooser), want.c_str());
    }
  }

  // Values of the selected people.
  w.valueRows.clear();
  rows.clear();
  std::vector<int> chosenValues;
  for (const auto& person : selectedPeople) {
    ABMultiValue* mv = multiValue(person.get(), ns(displayed.ref));
    // A selected person without the displayed property adds no rows.
    if (mv == nullptr) continue;
    const auto selectedIds = strings(ABPickerCopySelectedIdentifiers(picker, person.get()));
    for (NSUInteger i = 0; i < mv->count(); ++i) {
      NSString* identifier = mv->identifierAtIndex(i);
      for (const auto& s : selectedIds) {
        // The size before the push below is the index the row is about to get. If the first person
        // has two values, rows 0 and 1, then the second person's first value is row 2.
        if (s->isEqualToString(identifier)) chosenValues.push_back(static_cast<int>(w.valueRows.size()));
      }
      rows.push_back({labelText(mv->labelAtIndex(i)), stringValue(mv->valueAtIndex(i)),
                      selectedPeople.size() > 1 ? displayName(person.get()) : std::string()});
      // Must stay paired with the push into rows above: a row text without its ValueRow would
      // shift the clicks that follow it to the wrong value.
      w.valueRows.push_back({person, Ref<NSString>::retain(identifier)});
    }
  }
  setRows(w.values, std::move(rows));
  setTitle(w.values, 0, "Label");
  setTitle(w.values, 2, "Person");  // shown for more than one person
  gtk_tree_view_column_set_visible(gtk_tree_view_get_column(GTK_TREE_VIEW(w.values.view), 2),
                                   selectedPeople.size() > 1);
  setTitle(w.values, 1, displayed.ref != nullptr ? titleFor(picker, ns(displayed.ref), "Value") : "Value");
  // One value per person still makes several values for several people.
  setSelection(w.values, chosenValues, multipleValues || multiple);
  // When neither kind of value selection is allowed, the values can still be read but take no
  // clicks or keys.
  gtk_widget_set_sensitive(w.values.view,
                           (attributes & (kABPickerSingleValueSelection | kABPickerMultipleValueSelection)) != 0);

  refreshCard(w, picker, selectedPeople.empty() ? nullptr : selectedPeople.front().get(), properties);

  // Cleared only after the last widget is set, since a signal emitted earlier would be handled as
  // input.
  w.updating = false;
  pool->release();
}

// ---- Input ----

std::vector<Ref<ABPerson>> nameRange(Window& w, int from, int to) {
  std::vector<Ref<ABPerson>> out;
  // Without an anchor the range is just the row that was clicked.
  if (from < 0) from = to;
  // The anchor may lie on either side: from 5 to 2 gives rows 2 to 5, in column order and not in
  // the order of the clicks.
  for (int i = std::min(from, to); i <= std::max(from, to); ++i) {
    if (i >= 0 && i < static_cast<int>(w.nameRows.size())) out.push_back(w.nameRows[i]);
  }
  return out;
}

void chooseNames(ABPickerRef picker, const std::vector<Ref<ABPerson>>& people, bool extend) {
  // The array is owned here and released after the call; the people in it stay alive through the
  // caller's vector as well.
  NSMutableArray* array = NSMutableArray::alloc()->initWithCapacity(people.size());
  for (const auto& p : people) array->addObject(p.get());
  ABPickerUserChooseNames(picker, array, extend);
  array->release();
}

// Toggle comes from Ctrl, Range from Shift, Double from a double click or Return. Only the name
// column tells Toggle and Range apart; in the other columns both extend the selection.
enum class Click { Plain, Toggle, Range, Double };

// A click (or its keyboard equivalent) on a row of a column.
void clickRow(Window& w, Column& c, int row, Click how) {
  // Also covers an empty column, for which onKey may ask for row 0.
  if (row < 0 || row >= rowCount(c)) return;
  GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
  // This selects the row in the view too, for the moment. act refreshes afterwards, so what
  // remains is the model's selection.
  gtk_tree_view_set_cursor(GTK_TREE_VIEW(c.view), path, nullptr, FALSE);
  gtk_tree_path_free(path);
  // A range keeps its anchor, so repeated Shift clicks start from the same row: a plain click on
  // 3, then Shift on 6 gives 3 to 6, then Shift on 1 gives 1 to 3.
  if (how != Click::Range) c.anchor = row;
  if (&c == &w.groups) {
    // Null for the "All" row, which the model receives as a null group. A double click there is
    // treated as a plain choice.
    ABGroup* group = w.groupRows[row].get();
    act(w, [&](ABPickerRef picker) {
      if (how == Click::Double && group != nullptr) {
        ABPickerUserDoubleClickGroup(picker, group);
      } else {
        ABPickerUserChooseGroup(picker, group, how == Click::Toggle || how == Click::Range);
      }
    });
  } else if (&c == &w.names) {
    // The person and the range are held by references of their own, because a refresh during the
    // action would replace nameRows.
    auto person = w.nameRows[row];
    const auto range = nameRange(w, c.anchor, row);
    act(w, [&](ABPickerRef picker) {
      switch (how) {
        case Click::Double: ABPickerUserDoubleClickName(picker, person.get()); break;
        case Click::Toggle: chooseNames(picker, {person}, true); break;
        // The full range is passed without extending, so it replaces the former selection and a
        // shorter range can shrink it.
        case Click::Range: chooseNames(picker, range, false); break;
        case Click::Plain: chooseNames(picker, {person}, false); break;
      }
    });
  } else {
    // A copy, for the same reason as with names: valueRows may be rebuilt while the action runs.
    const ValueRow v = w.valueRows[row];
    act(w, [&](ABPickerRef picker) {
      ABPickerUserChooseValue(picker, v.person.get(), v.identifier.get(), how == Click::Toggle || how == Click::Range);
    });
  }
}

Window* windowOf(GtkWidget* widget) {
  for (auto& [picker, w] : windows()) {
    // The toplevel ties a widget to its window. The pointer returned belongs to the map and is
    // valid until servePending erases it. While build runs, the window isn't in the map yet, so
    // handlers called then get null and return.
    if (gtk_widget_get_toplevel(widget) == w->top) return w.get();
  }
  return nullptr;
}

gboolean onButton(GtkWidget* view, GdkEventButton* event, gpointer) {
  Window* w = windowOf(view);
  if (w == nullptr || event->button != 1) return FALSE;
  // Rows are drawn in the bin window. Clicks elsewhere, such as on the headers that resize
  // columns, are left to the toolkit.
  if (event->window != gtk_tree_view_get_bin_window(GTK_TREE_VIEW(view))) return FALSE;
  // Returning TRUE keeps GTK's own click handling from changing the selection. A triple click ends
  // here without an action. For a double click GDK sends two plain presses first, so clickRow runs
  // with Plain twice before it runs with Double.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_2BUTTON_PRESS) return TRUE;
  GtkTreePath* path = nullptr;
  if (!gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(view), int(event->x), int(event->y), &path, nullptr, nullptr,
                                     nullptr)) {
    return TRUE;
  }
  const int row = gtk_tree_path_get_indices(path)[0];
  gtk_tree_path_free(path);
  // The default handler, which would move the focus, is suppressed by returning TRUE, so the focus
  // is taken by hand.
  gtk_widget_grab_focus(view);
  Click how = Click::Plain;
  // A double click goes before the modifiers, and Ctrl before Shift when both are held.
  if (event->type == GDK_2BUTTON_PRESS) {
    how = Click::Double;
  } else if (event->state & GDK_CONTROL_MASK) {
    how = Click::Toggle;
  } else if (event->state & GDK_SHIFT_MASK) {
    how = Click::Range;
  }
  clickRow(*w, columnOf(*w, view), row, how);
  return TRUE;
}

gboolean onKey(GtkWidget* view, GdkEventKey* event, gpointer) {
  Window* w = windowOf(view);
  if (w == nullptr) return FALSE;
  Column& c = columnOf(*w, view);
  GtkTreePath* cursor = nullptr;
  gtk_tree_view_get_cursor(GTK_TREE_VIEW(view), &cursor, nullptr);
  int at = cursor != nullptr ? gtk_tree_path_get_indices(cursor)[0] : -1;
  if (cursor != nullptr) gtk_tree_path_free(cursor);
  const bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
  const bool shift = (event->state & GDK_SHIFT_MASK) != 0;
  int to = -1;
  switch (event->keyval) {
    // Without a cursor, Up and Down both begin at row 0; otherwise they stop at the first and last
    // row instead of wrapping round.
    case GDK_KEY_Up: case GDK_KEY_KP_Up: to = at < 0 ? 0 : std::max(0, at - 1); break;
    case GDK_KEY_Down: case GDK_KEY_KP_Down: to = at < 0 ? 0 : std::min(rowCount(c) - 1, at + 1); break;
    case GDK_KEY_Home: to = 0; break;
    case GDK_KEY_End: to = rowCount(c) - 1; break;
    case GDK_KEY_space:
      clickRow(*w, c, at < 0 ? 0 : at, ctrl ? Click::Toggle : shift ? Click::Range : Click::Plain);
      return TRUE;
    case GDK_KEY_Return: case GDK_KEY_KP_Enter: case GDK_KEY_ISO_Enter:
      // The value column has no double click action, so Return chooses the value there, while on a
      // group or name it acts as a double click.
      clickRow(*w, c, at < 0 ? 0 : at, &c == &w->values ? Click::Plain : Click::Double);
      return TRUE;
    default: return FALSE;  // Tab and the rest: focus moves as usual
  }
  // In an empty column End gives -1 and Home gives 0, and neither is a row. The key still counts
  // as handled.
  if (to < 0 || to >= rowCount(c)) return TRUE;
  if (ctrl) {  // the cursor moves, the selection stays (Ctrl+Space toggles)
    GtkTreePath* path = gtk_tree_path_new_from_indices(to, -1);
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(view), path, nullptr, FALSE);
    gtk_tree_path_free(path);
    // Moving the cursor has just selected its row in the view; the refresh puts the model's
    // selection back and leaves the cursor, as the rows haven't changed.
    refresh(*w);
    return TRUE;
  }
  clickRow(*w, c, to, shift ? Click::Range : Click::Plain);
  return TRUE;
}

void onSearchChanged(GtkEditable* entry, gpointer) {
  Window* w = windowOf(GTK_WIDGET(entry));
  if (w == nullptr || w->updating) return;
  // Copied, because the entry's own buffer may change while the action runs.
  const std::string text = gtk_entry_get_text(GTK_ENTRY(entry));
  act(*w, [&](ABPickerRef picker) {
    NSString* s = NSString::stringWithUTF8String(text.c_str());
    ABPickerUserTypeSearch(picker, cf(s));
  });
}

void onChooserChanged(GtkComboBox* chooser, gpointer) {
  Window* w = windowOf(GTK_WIDGET(chooser));
  if (w == nullptr || w->updating) return;
  const gchar* id = gtk_combo_box_get_active_id(chooser);
  // Null when no item is active, as while the list is being emptied; there is no property to pass
  // on then.
  if (id == nullptr) return;
  const std::string property = id;
  act(*w, [&](ABPickerRef picker) {
    ABPickerUserSetDisplayedProperty(picker, cf(NSString::stringWithUTF8String(property.c_str())));
  });
}

// Closing the window hides the picker.
gboolean onDelete(GtkWidget* top, GdkEvent*, gpointer) {
  // This changes just the model. servePending destroys the window later, when it finds the picker
  // hidden, and TRUE stops GTK from destroying it here already.
  if (Window* w = windowOf(top)) ABPickerSetVisibility(w->picker.get(), false);
  return TRUE;
}

gboolean onTopKey(GtkWidget* top, GdkEventKey* event, gpointer) {
  // Connected to the toplevel, so it sees the keys before the focused widget does. Other keys
  // return FALSE and go on to that widget.
  if ((event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_KEY_w || event->keyval == GDK_KEY_W)) {
    return onDelete(top, nullptr, nullptr);
  }
  return FALSE;
}

// Moving or resizing the window sets the picker's frame.
gboolean onConfigure(GtkWidget* top, GdkEventConfigure*, gpointer) {
  Window* w = windowOf(top);
  if (w == nullptr) return FALSE;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(top), &x, &y);
  gtk_window_get_size(GTK_WINDOW(top), &width, &height);
  const HIRect frame{{Float32(x), Float32(y)}, {Float32(width), Float32(height)}};
  // The event also reports moves that refresh made itself. Stopping at an unchanged frame keeps
  // the window and model from setting each other in a loop.
  if (std::memcmp(&frame, &w->applied, sizeof frame) == 0) return FALSE;
  // Set before the model is told, so the refresh that follows finds its frame already applied and
  // doesn't move the window again.
  w->applied = frame;
  ABPickerSetFrame(w->picker.get(), &frame);
  return FALSE;
}

// The selection shown is the model's: should the toolkit change it on its
// own (focus moving into a column, say), the model's is shown again.
void onSelectionChanged(GtkTreeSelection* selection, gpointer) {
  Window* w = windowOf(GTK_WIDGET(gtk_tree_selection_get_tree_view(selection)));
  // The refresh is left to the idle source rather than done inside the toolkit's own selection
  // change. Without the test of updating, each refresh would schedule the next one through this
  // signal.
  if (w != nullptr && !w->updating) schedule(w->picker.get());
}

// ---- Building the window ----

void name(GtkWidget* widget, const char* accessible) {
  atk_object_set_name(gtk_widget_get_accessible(widget), accessible);
}

GtkWidget* listColumn(Column& c, int columns, const char* accessible) {
  std::vector<GType> types(columns, G_TYPE_STRING);
  c.store = gtk_list_store_newv(columns, types.data());
  c.view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(c.store));
  g_object_unref(c.store);  // the view holds it
  for (int i = 0; i < columns; ++i) {
    // Tree column i shows store column i, so the cell order that refresh puts into its rows is
    // also the order on screen.
    GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes("", gtk_cell_renderer_text_new(), "text", i,
                                                                        nullptr);
    gtk_tree_view_column_set_resizable(col, TRUE);
    gtk_tree_view_column_set_expand(col, columns == 1);
    gtk_tree_view_append_column(GTK_TREE_VIEW(c.view), col);
  }
  // The built-in search would answer typed letters with a popup and move the cursor by itself.
  gtk_tree_view_set_enable_search(GTK_TREE_VIEW(c.view), FALSE);
  gtk_widget_set_can_focus(c.view, TRUE);
  name(c.view, accessible);
  g_signal_connect(c.view, "button-press-event", G_CALLBACK(onButton), nullptr);
  g_signal_connect(c.view, "key-press-event", G_CALLBACK(onKey), nullptr);
  g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(c.view)), "changed", G_CALLBACK(onSelectionChanged),
                   nullptr);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  name(scroll, (std::string(accessible) + " list").c_str());
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(scroll), c.view);
  gtk_widget_set_hexpand(scroll, TRUE);
  gtk_widget_set_vexpand(scroll, TRUE);
  return scroll;
}

std::unique_ptr<Window> build(ABPickerRef picker) {
  auto w = std::make_unique<Window>();
  // Retained for as long as the Window exists, which also keeps the key in windows() valid.
  w->picker = Ref<__ABPicker>::retain(picker);
  w->top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->top), "People");
  name(w->top, "People Picker");
  g_signal_connect(w->top, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(w->top, "key-press-event", G_CALLBACK(onTopKey), nullptr);
  g_signal_connect(w->top, "configure-event", G_CALLBACK(onConfigure), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  name(box, "Picker");
  gtk_container_set_border_width(GTK_CONTAINER(box), 8);
  gtk_container_add(GTK_CONTAINER(w->top), box);

  w->search = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(w->search), "Search");
  name(w->search, "Search");
  g_signal_connect(w->search, "changed", G_CALLBACK(onSearchChanged), nullptr);
  gtk_box_pack_start(GTK_BOX(box), w->search, FALSE, FALSE, 0);

  GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  name(columns, "Columns");
  gtk_box_pack_start(GTK_BOX(box), columns, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(columns), listColumn(w->groups, 1, "Groups"), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(columns), listColumn(w->names, 1, "Names"), TRUE, TRUE, 0);
  GtkWidget* valueBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  name(valueBox, "Value column");
  w->chooser = gtk_combo_box_text_new();
  name(w->chooser, "Displayed property");
  g_signal_connect(w->chooser, "changed", G_CALLBACK(onChooserChanged), nullptr);
  gtk_box_pack_start(GTK_BOX(valueBox), w->chooser, FALSE, FALSE, 0);
  // The three columns are label, value and person; refresh sets their titles by these indices and
  // hides the third when fewer than two people are selected.
  gtk_box_pack_start(GTK_BOX(valueBox), listColumn(w->values, 3, "Values"), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(columns), valueBox, TRUE, TRUE, 0);

  // The card of the (first) selected person.
  GtkWidget* card = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  name(card, "Card");
  w->cardImage = gtk_image_new();
  name(w->cardImage, "Photo");
  gtk_box_pack_start(GTK_BOX(card), w->cardImage, FALSE, FALSE, 0);
  GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  name(text, "Card text");
  w->cardName = gtk_label_new("");
  w->cardOrganization = gtk_label_new("");
  w->cardDetails = gtk_label_new("");
  name(w->cardName, "Card name");
  name(w->cardOrganization, "Card organization");
  name(w->cardDetails, "Card details");
  for (GtkWidget* label : {w->cardName, w->cardOrganization, w->cardDetails}) {
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    gtk_box_pack_start(GTK_BOX(text), label, FALSE, FALSE, 0);
  }
  PangoAttrList* bold = pango_attr_list_new();
  // The list takes ownership of the attribute, and the label keeps its own reference to the list,
  // so only the list is released here.
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(w->cardName), bold);
  pango_attr_list_unref(bold);
  gtk_box_pack_start(GTK_BOX(card), text, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), card, FALSE, FALSE, 0);
  // The widgets are still hidden and empty; servePending fills them before it shows the window.
  return w;
}

// ---- Following the pickers and the book ----

// The pickers changed since the last refresh, and whether the book changed
// (every window then). Kept for the life of the process, so that nothing is
// released while the process ends.
std::mutex gPendingLock;
// Guarded by the lock above. The value retains the picker that its key points to, so a picker
// released elsewhere is still there when it is served.
std::map<ABPickerRef, Ref<__ABPicker>>& gPending = *new std::map<ABPickerRef, Ref<__ABPicker>>();
bool gAll = false;

// Brings every window of a changed picker up to date: made when the picker
// is shown, refreshed while it is, destroyed when it is hidden.
gboolean servePending(gpointer) {
  std::map<ABPickerRef, Ref<__ABPicker>> pending;
  bool all;
  {
    std::lock_guard<std::mutex> g(gPendingLock);
    // Taken in one step and then served without the lock: building or refreshing a window can
    // reach schedule, which takes the same lock and would block for ever. Changes that arrive
    // meanwhile go into the emptied map and get an idle source of their own.
    pending.swap(gPending);
    all = gAll;
    gAll = false;
  }
  auto& map = windows();
  if (all) {
    // Adds each open window's picker; one that is already pending isn't added twice.
    for (auto& [picker, w] : map) pending.emplace(picker, w->picker);
  }
  // Goes through the local copy and not windows(), because entries are added to and erased from
  // that map inside the loop.
  for (const auto& [key, picker] : pending) {
    auto it = map.find(picker.get());
    const bool visible = ABPickerIsVisible(picker.get());
    if (!visible) {
      if (it != map.end()) {
        std::unique_ptr<Window> gone = std::move(it->second);
        // Erased before the widget is destroyed, so handlers called during the destruction find no
        // window and return. The Window itself, with its reference to the picker, goes at the end
        // of this block.
        map.erase(it);
        gtk_widget_destroy(gone->top);
      }
      continue;
    }
    if (it == map.end()) {
      it = map.emplace(picker.get(), build(picker.get())).first;
      // Fills the widgets and applies the frame first, so the window doesn't appear empty.
      refresh(*it->second);
      gtk_widget_show_all(it->second->top);
      refresh(*it->second);  // the card's photo shows only when there is one
      gtk_window_present(GTK_WINDOW(it->second->top));
      continue;
    }
    refresh(*it->second);
  }
  // The source runs once; schedule adds a new one for the next change.
  return G_SOURCE_REMOVE;
}

void schedule(ABPickerRef picker) {
  std::lock_guard<std::mutex> g(gPendingLock);
  // Read before anything is added: only the first change since the last run starts an idle source.
  // Three changes in a row thus lead to one pass, not three.
  const bool idle = gPending.empty() && !gAll;
  if (picker != nullptr) {
    gPending.emplace(picker, Ref<__ABPicker>::retain(picker));
  } else {
    // A null picker means that the book changed. The open windows are gathered later, in
    // servePending, so one made in between is included.
    gAll = true;
  }
  if (idle) g_idle_add(servePending, nullptr);
}

void pickerChanged(ABPickerRef picker) { schedule(picker); }

// The main run loop serves GLib's main context: what is pending, without
// blocking, a bounded number of dispatches a pass.
void serveGtk(void*) {
  // Stops as soon as nothing is ready, and after 64 dispatches at the latest, so a steady flow of
  // GTK events can't keep the main run loop from its other sources.
  for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace

extern "C" {

// Opens the display and answers the function the picker model calls after
// every change of a picker; NULL when the display cannot be opened.
__attribute__((visibility("default"))) void (*XKTPickerWindowOpen(void))(ABPickerRef) {
  // Unlike gtk_init, this returns false without a display instead of ending the process, so the
  // caller can go on without a window. Nothing has been registered at that point.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  for (NSString* note : {kABDatabaseChangedNotification, kABDatabaseChangedExternallyNotification}) {
    // Registrations for the life of the process.
    center->addObserverForNameObjectUsingBlock(note, nullptr, [](NSNotification*) { schedule(nullptr); });
  }
  XKTRunLoopAddPollSource(serveGtk, nullptr, 0.010);
  return pickerChanged;
}

}  // extern "C"
