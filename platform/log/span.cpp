/*
 * Implements Span as a shared handle to one heap block holding name, target, level, declared field
 * names, a parent link and the recorded values; only the values are guarded by a mutex. A
 * per-thread stack of handles tracks entered spans: create() takes its top as parent, SpanGuard
 * pushes on construction and removes its own entry on destruction. Declared names are fixed at
 * creation, so key lookups run without the lock.
 */
#include "platform/log/span.hpp"

#include <algorithm>
#include <mutex>

namespace ovrin::log {

// declared is written only in create_with_parent, so readers search it without mu; the parent
// pointer keeps every ancestor alive while a descendant lives.
struct Span::Data {
  std::string name;
  std::string target;
  Level level;
  std::vector<std::string> declared;
  std::shared_ptr<Data> parent;
  mutable std::mutex mu;
  std::vector<std::optional<FieldValue>> values;  // parallel to `declared`
};

namespace {

// Holds shared copies of the handles; the back entry is the thread's current span, and other
// threads see their own stack.
thread_local std::vector<Span> t_stack;

// name() and target() return references, so a none span needs a string that outlives every caller.
const std::string& empty_string() {
  static const std::string empty;
  return empty;
}

}  // namespace

Span Span::create(Level level, std::string_view target, std::string_view name,
                  std::initializer_list<std::string_view> declared_fields) {
  return create_with_parent(current_span(), level, target, name, declared_fields);
}

Span Span::create_with_parent(const Span& parent, Level level, std::string_view target,
                              std::string_view name,
                              std::initializer_list<std::string_view> declared_fields) {
  auto d = std::make_shared<Data>();
  d->name = std::string(name);
  d->target = std::string(target);
  d->level = level;
  d->declared.assign(declared_fields.begin(), declared_fields.end());
  // Each value starts empty, so fields() leaves unrecorded keys out and get() returns nullopt for
  // them.
  d->values.resize(d->declared.size());
  d->parent = parent.data_;
  return Span(std::move(d));
}

bool Span::declares(std::string_view key) const {
  if (!data_) return false;
  return std::find(data_->declared.begin(), data_->declared.end(), key) != data_->declared.end();
}

// The shown caller, record(), has already checked data_ and the key. With a duplicated declared
// name, find always hits the first copy, so the second never gets a value.
bool Span::record_value(std::string_view key, FieldValue value) const {
  auto it = std::find(data_->declared.begin(), data_->declared.end(), key);
  if (it == data_->declared.end()) return false;
  std::lock_guard lock(data_->mu);
  data_->values[static_cast<std::size_t>(it - data_->declared.begin())] = std::move(value);
  return true;
}

std::optional<FieldValue> Span::get(std::string_view key) const {
  if (!data_) return std::nullopt;
  auto it = std::find(data_->declared.begin(), data_->declared.end(), key);
  if (it == data_->declared.end()) return std::nullopt;
  std::lock_guard lock(data_->mu);
  // The optional is copied out under the lock, so the caller's value is unaffected by later
  // records.
  return data_->values[static_cast<std::size_t>(it - data_->declared.begin())];
}

std::vector<Field> Span::fields() const {
  std::vector<Field> out;
  if (!data_) return out;
  std::lock_guard lock(data_->mu);
  // The whole list is copied under one lock, giving a consistent snapshot such as an event keeps.
  for (std::size_t i = 0; i < data_->declared.size(); ++i) {
    if (data_->values[i]) out.push_back({data_->declared[i], *data_->values[i]});
  }
  return out;
}

const std::string& Span::name() const { return data_ ? data_->name : empty_string(); }
const std::string& Span::target() const { return data_ ? data_->target : empty_string(); }
Level Span::level() const { return data_ ? data_->level : Level::Trace; }
// A root's parent pointer is null, so its parent() is a none span.
Span Span::parent() const { return data_ ? Span(data_->parent) : Span(); }

SpanGuard Span::enter() const { return SpanGuard(*this); }

Span current_span() { return t_stack.empty() ? Span() : t_stack.back(); }

SpanGuard::SpanGuard(Span span) : span_(std::move(span)) {
  // Entering a none span pushes nothing and leaves the guard inactive, so its destructor does
  // nothing.
  if (span_.is_none()) return;
  t_stack.push_back(span_);
  active_ = true;
}

SpanGuard::~SpanGuard() {
  if (!active_) return;
  // Guards nest in synchronous code, so this is normally the top entry.
  for (auto it = t_stack.rbegin(); it != t_stack.rend(); ++it) {
    if (*it == span_) {
      t_stack.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace ovrin::log
