// An immutable list of tool definitions held by pointer. Copies of a loop configuration, the
// runs of a session and the sessions of one agent hold the same list rather than copies of its
// schemas; a different list is a new one, never a change of the shared one.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/records/wire_common.hpp"

namespace ovrin::code {

class ToolDefinitions {
 public:
  using List = std::vector<ToolDefinition>;

  ToolDefinitions() = default;
  // Takes the list over as the new shared one.
  ToolDefinitions(List list)
      : list_(list.empty() ? nullptr : std::make_shared<const List>(std::move(list))) {}
  ToolDefinitions(std::initializer_list<ToolDefinition> list) : ToolDefinitions(List(list)) {}
  explicit ToolDefinitions(std::shared_ptr<const List> list) : list_(std::move(list)) {}

  std::span<const ToolDefinition> span() const {
    return list_ ? std::span<const ToolDefinition>(*list_) : std::span<const ToolDefinition>();
  }
  operator std::span<const ToolDefinition>() const { return span(); }

  const ToolDefinition* begin() const { return span().data(); }
  const ToolDefinition* end() const { return span().data() + size(); }
  std::size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const ToolDefinition& operator[](std::size_t i) const { return (*list_)[i]; }
  // A copy of the definitions, for a caller that changes them.
  List to_vector() const { return list_ ? *list_ : List(); }
  // The shared list; null when empty.
  const std::shared_ptr<const List>& shared() const { return list_; }

  bool operator==(const ToolDefinitions& other) const {
    if (list_ == other.list_) return true;
    if (size() != other.size()) return false;
    auto a = span();
    auto b = other.span();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  std::shared_ptr<const List> list_;
};

}  // namespace ovrin::code
