/*
 * Holds the storage behind message fields: a shared empty string, unknown-field metadata, string
 * fields and the pointer array of repeated fields. Metadata and string fields keep tag bits in the
 * low bits of a pointer, so the pointer must be masked before use and new objects are checked for
 * alignment. Containers and strings are created on first need and kept through clearing.
 * Allocation requires a null arena.
 */
#include "quilpack/storage.h"

#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace quilpack {
namespace internal {

// Constant initialisation gives this a fixed address early; the string itself is built in place
// later by InitEmptyString.
constinit EmptyStringStorage g_empty_string;

namespace {

struct ShutdownList {
  std::mutex mutex;
  std::vector<std::pair<void (*)(const void*), const void*>> entries;
};

ShutdownList* shutdown_list = nullptr;

void DestroyString(const void* s) { static_cast<const std::string*>(s)->~basic_string(); }

// The runtime's one static initialiser.
struct InitEmptyString {
  InitEmptyString() {
    new (&g_empty_string.value) std::string();
    OnShutdownRun(DestroyString, &g_empty_string.value);
  }
} init_empty_string;

}  // namespace

void OnShutdownRun(void (*func)(const void*), const void* arg) {
  if (shutdown_list == nullptr) shutdown_list = new ShutdownList;
  std::lock_guard<std::mutex> lock(shutdown_list->mutex);
  shutdown_list->entries.emplace_back(func, arg);
}

// ---- metadata

Arena* InternalMetadata::arena() const {
  // With a container present, ptr_ refers to it and the arena is stored inside; otherwise the
  // pointer bits are the arena itself.
  if (have_unknown_fields()) return container()->arena;
  return reinterpret_cast<Arena*>(bits() & kPtrMask);
}

std::string* InternalMetadata::CreateContainer() {
  Arena* a = arena();
  QP_CHECK(a == nullptr);  // no arena is ever built
  Container* c = new Container{a, std::string()};
  QP_CHECK((reinterpret_cast<uintptr_t>(c) & ~kPtrMask) == 0);
  // The ownership tag is carried over, because replacing ptr_ would otherwise lose it.
  ptr_ = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(c) | kUnknownTag |
                                 (bits() & kOwnsArenaTag));
  return &c->unknown;
}

void InternalMetadata::MergeFrom(const InternalMetadata& other) {
  if (!other.have_unknown_fields()) return;
  const std::string& from = other.container()->unknown;
  // Tested before mutable_unknown_fields, which would create a container for nothing.
  if (from.empty()) return;
  mutable_unknown_fields()->append(from);
}

Arena* InternalMetadata::Delete() {
  Arena* a = arena();
  if (have_unknown_fields() && a == nullptr) delete container();
  ptr_ = nullptr;
  return a;
}

// ---- string field

void StringField::SetOwned(std::string* s) {
  QP_CHECK((reinterpret_cast<uintptr_t>(s) & kMask) == 0);
  tagged_ptr_ = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(s) | kHeap);
}

void StringField::Set(std::string_view value, Arena* arena) {
  if (!IsDefault()) {
    ptr()->assign(value.data(), value.size());
    return;
  }
  QP_CHECK(arena == nullptr);
  SetOwned(new std::string(value.data(), value.size()));
}

std::string* StringField::Mutable(Arena* arena) {
  if (IsDefault()) {
    QP_CHECK(arena == nullptr);
    SetOwned(new std::string());
  }
  std::string* s = ptr();
  QP_CHECK(s != nullptr);
  return s;
}

void StringField::Destroy() {
  // Only a heap-tagged string is owned; the default one is shared and must not be deleted.
  if (tag() == kHeap) delete ptr();
  tagged_ptr_ = &g_empty_string.value;
}

// ---- repeated container

void RepeatedPtrFieldBase::Reserve(int n) {
  // Computed in 64 bits so that the sum cannot overflow.
  int64_t wanted = static_cast<int64_t>(current_size_) + n;
  if (wanted <= total_size_) return;
  int32_t new_size;
  if (wanted < 1) {
    new_size = 1;
  } else if (total_size_ >= 0x3FFFFFFC) {
    new_size = std::numeric_limits<int32_t>::max();
  } else {
    // From capacity 3, a need of 4 gives 7, while a need of 20 gives 20.
    int64_t doubled = 2 * static_cast<int64_t>(total_size_) + 1;
    new_size = static_cast<int32_t>(doubled > wanted ? doubled : wanted);
  }
  size_t bytes = kRepHeaderSize + sizeof(void*) * static_cast<size_t>(new_size);
  Rep* old = rep_;
  // Read before rep_ is replaced, since the count is stored in the old block.
  int allocated = AllocatedSize();
  QP_CHECK(arena_ == nullptr);
  rep_ = static_cast<Rep*>(::operator new(bytes));
  rep_->allocated_size = allocated;
  if (old != nullptr) {
    const void* const* from =
        reinterpret_cast<const void* const*>(reinterpret_cast<const char*>(old) + kRepHeaderSize);
    // Copies up to the allocated size, not the current size, so cleared elements kept for reuse
    // survive the growth.
    for (int i = 0; i < allocated; ++i) elements()[i] = const_cast<void*>(from[i]);
    ::operator delete(old);
  }
  total_size_ = new_size;
}

void RepeatedPtrFieldBase::AddAllocated(void* element) {
  // Called only when no kept element is left, so current == allocated.
  Reserve(1);
  elements()[rep_->allocated_size++] = element;
  ++current_size_;
}

// Releases only the pointer array, so the elements must be dealt with before this call.
void RepeatedPtrFieldBase::FreeRep() {
  QP_CHECK(rep_);
  QP_CHECK(arena_ == nullptr);
  ::operator delete(rep_);
  rep_ = nullptr;
  current_size_ = 0;
  total_size_ = 0;
}

}  // namespace internal
}  // namespace quilpack
