/*
 * Stands in for the status item. The constructor flattens the menu into items keyed by id and
 * keeps submenu titles apart, in order. set_title and set_selected update the item and append a
 * Change under the same lock, so changes() lists them in call order. Lookups by id throw for an id
 * the menu never had.
 */
#pragma once
// A status item in memory for tests: it knows the menu it was built from, applies
// title and check-mark changes at once (in call order) and keeps every change.
// Thread-safe.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "platform/shell_app.h"

namespace vantrel::fake {

class FakeTray : public TrayBackend {
 public:
  struct Item {
    std::string title;
    bool enabled = true;
    std::optional<bool> checked;  // none: never set
  };
  struct Change {
    std::string id;
    std::optional<std::string> title;  // a title change, or else
    std::optional<bool> selected;      // a check-mark change
  };

  explicit FakeTray(const Menu& menu) {
    for (const MenuEntry& entry : menu) {
      // Submenu items share one id map with top-level items; a repeated id keeps the entry added
      // last.
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        add(*item);
      } else if (const auto* sub = std::get_if<Submenu>(&entry)) {
        submenu_titles_.push_back(sub->title);
        for (const MenuItem& child : sub->items) add(child);
      }
    }
  }

  bool has_item(std::string_view id) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.find(std::string(id)) != items_.end();
  }
  void set_title(std::string id, std::string title) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(id);
    if (it != items_.end()) it->second.title = title;
    // A change to an unknown id is still recorded, though no item changes.
    changes_.push_back(Change{std::move(id), std::move(title), std::nullopt});
  }
  void set_selected(std::string id, bool selected) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(id);
    if (it != items_.end()) it->second.checked = selected;
    changes_.push_back(Change{std::move(id), std::nullopt, selected});
  }

  Item item(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // at throws std::out_of_range for an id the menu did not contain, and title() and checked()
    // pass that on.
    return items_.at(id);
  }
  std::string title(const std::string& id) const { return item(id).title; }
  std::optional<bool> checked(const std::string& id) const { return item(id).checked; }
  std::vector<std::string> submenu_titles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return submenu_titles_;
  }
  std::vector<Change> changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }
  void clear_changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.clear();
  }

 private:
  void add(const MenuItem& item) {
    // An unchecked menu item gets none rather than false, so checked() reads false only after
    // set_selected(id, false).
    items_[item.id] =
        Item{item.title, item.enabled, item.checked ? std::optional<bool>(true) : std::nullopt};
  }

  mutable std::mutex mutex_;
  std::map<std::string, Item> items_;
  std::vector<std::string> submenu_titles_;
  std::vector<Change> changes_;
};

}  // namespace vantrel::fake
