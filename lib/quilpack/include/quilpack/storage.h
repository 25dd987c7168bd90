#pragma once

// Storage of the message classes: the metadata word with its unknown-field
// container, string fields for bytes values, the repeated-message container
// and the shared empty string.
//
// No region allocator is built: nothing in the system creates one, so every
// creation takes the heap path and every Arena* seen at run time is null.
// The type is declared so that the creation operations keep their shape.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quilpack/log.h"

namespace quilpack {

class Arena;

namespace internal {

// Tag for the constant (no start-up code) constructors of default instances.
struct ConstantInitTag {
  explicit constexpr ConstantInitTag() = default;
};
inline constexpr ConstantInitTag kConstantInit{};

// The shared empty string: storage is constant-initialised, the string inside
// is constructed by the runtime's one static initialiser.
union EmptyStringStorage {
  constexpr EmptyStringStorage() : unused() {}
  ~EmptyStringStorage() {}
  char unused;
  std::string value;
};
extern EmptyStringStorage g_empty_string;

inline const std::string& GetEmptyString() { return g_empty_string.value; }

// Registers func(arg) on the runtime's shutdown list (never run by the system).
void OnShutdownRun(void (*func)(const void*), const void* arg);

// Metadata word: bit 0 set -> the rest points to the unknown-field container;
// bit 0 clear -> the rest is the arena (always null here); bit 1 -> the
// message owns its arena (never set here).
class InternalMetadata {
 public:
  constexpr InternalMetadata() : ptr_(nullptr) {}

  Arena* arena() const;
  bool have_unknown_fields() const { return (bits() & kUnknownTag) != 0; }
  const std::string& unknown_fields() const {
    return have_unknown_fields() ? container()->unknown : GetEmptyString();
  }
  std::string* mutable_unknown_fields() {
    return have_unknown_fields() ? &container()->unknown : CreateContainer();
  }
  // Length 0, storage kept.
  void ClearUnknown() {
    if (have_unknown_fields()) container()->unknown.clear();
  }
  void MergeFrom(const InternalMetadata& other);
  // Deletes the container unless it lies on an arena; returns the arena.
  Arena* Delete();

 private:
  struct Container {
    Arena* arena;
    std::string unknown;
  };
  static constexpr uintptr_t kUnknownTag = 1;
  static constexpr uintptr_t kOwnsArenaTag = 2;
  static constexpr uintptr_t kPtrMask = ~static_cast<uintptr_t>(3);

  uintptr_t bits() const { return reinterpret_cast<uintptr_t>(ptr_); }
  Container* container() const { return reinterpret_cast<Container*>(bits() & kPtrMask); }
  std::string* CreateContainer();

  void* ptr_;
};

// One word per bytes field: a tagged pointer to the string. Low bits 0: the
// shared empty string (not owned); 2: owned heap string; 3: owned arena string.
class StringField {
 public:
  constexpr StringField() : tagged_ptr_(&g_empty_string.value) {}

  const std::string& Get() const { return *ptr(); }
  bool IsDefault() const { return tag() == kDefault; }
  void Set(std::string_view value, Arena* arena);
  // An owned string for in-place writes; the default becomes an owned empty one.
  std::string* Mutable(Arena* arena);
  // Length 0, storage kept; the default stays the default.
  void ClearToEmpty() {
    if (!IsDefault()) ptr()->clear();
  }
  void Destroy();

 private:
  static constexpr uintptr_t kMask = 3;
  static constexpr uintptr_t kDefault = 0;
  static constexpr uintptr_t kHeap = 2;
  static constexpr uintptr_t kArena = 3;

  uintptr_t tag() const { return reinterpret_cast<uintptr_t>(tagged_ptr_) & kMask; }
  std::string* ptr() const {
    return reinterpret_cast<std::string*>(reinterpret_cast<uintptr_t>(tagged_ptr_) & ~kMask);
  }
  void SetOwned(std::string* s);

  void* tagged_ptr_;
};

// Type-erased part of the repeated-message container. The element block holds
// the number of allocated elements followed by the element pointers;
// elements beyond the current size are cleared objects kept for reuse.
class RepeatedPtrFieldBase {
 public:
  constexpr RepeatedPtrFieldBase() : arena_(nullptr), current_size_(0), total_size_(0), rep_(nullptr) {}

  int size() const { return current_size_; }
  bool empty() const { return current_size_ == 0; }
  int Capacity() const { return total_size_; }
  int AllocatedSize() const { return rep_ != nullptr ? rep_->allocated_size : 0; }

 protected:
  struct Rep {
    int32_t allocated_size;
    void* elements[1];  // really total_size_ entries
  };
  static constexpr size_t kRepHeaderSize = offsetof(Rep, elements);

  void* const* elements() const { return reinterpret_cast<void* const*>(
      reinterpret_cast<const char*>(rep_) + kRepHeaderSize); }
  void** elements() { return reinterpret_cast<void**>(reinterpret_cast<char*>(rep_) + kRepHeaderSize); }

  void* Get(int index) const {
    QP_CHECK_GE(index, 0);
    QP_CHECK_LT(index, current_size_);
    return elements()[index];
  }
  // A kept cleared element to reuse, or null.
  void* TryReuse() {
    if (rep_ != nullptr && current_size_ < rep_->allocated_size) return elements()[current_size_++];
    return nullptr;
  }
  void AddAllocated(void* element);
  // Makes room for n more elements.
  void Reserve(int n);
  void FreeRep();

  Arena* arena_;
  int32_t current_size_;
  int32_t total_size_;
  Rep* rep_;
};

}  // namespace internal

// Repeated message field. T is a generated message class with a static
// Create(Arena*), Clear() and MergeTyped(const T&).
template <typename T>
class RepeatedPtrField : public internal::RepeatedPtrFieldBase {
 public:
  constexpr RepeatedPtrField() = default;
  RepeatedPtrField(const RepeatedPtrField&) = delete;
  RepeatedPtrField& operator=(const RepeatedPtrField&) = delete;
  ~RepeatedPtrField() { Destroy(); }

  const T& Get(int index) const { return *static_cast<const T*>(RepeatedPtrFieldBase::Get(index)); }
  T* Mutable(int index) { return static_cast<T*>(RepeatedPtrFieldBase::Get(index)); }

  T* Add() {
    if (void* kept = TryReuse()) return static_cast<T*>(kept);
    T* element = T::Create(arena_);
    AddAllocated(element);
    return element;
  }

  void Clear() {
    for (int i = 0; i < current_size_; ++i) static_cast<T*>(elements()[i])->Clear();
    current_size_ = 0;
  }

  void MergeFrom(const RepeatedPtrField& other) {
    QP_CHECK_NE(&other, this);
    if (other.current_size_ == 0) return;
    Reserve(other.current_size_);
    for (int i = 0; i < other.current_size_; ++i) Add()->MergeTyped(other.Get(i));
  }

 private:
  void Destroy() {
    if (rep_ == nullptr) return;
    QP_CHECK(arena_ == nullptr);
    for (int i = 0; i < rep_->allocated_size; ++i) delete static_cast<T*>(elements()[i]);
    FreeRep();
  }
};

}  // namespace quilpack
